/*
 * Tests ControlOutcome::of, which takes a change method, the arguments it was sent and the
 * filter's reply, and returns a kind (done, refused or notAllApplied) together with the lines a
 * client prints. Where the reply alone does not say why a change failed, of asks the filter
 * through an Ask callback. The Filter stub answers that callback for mayChange and
 * organizationPolicy and records each method asked, in order. The first test checks that only the
 * first line starts with the expected reason. The second test checks that rules which were saved
 * but not applied are each named on their own line, without asking anything.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TovrinCore/organization/OrganizationPolicy.h"
#include "TovrinFilter/ControlOutcome.h"

namespace tovrin {
namespace {

using Method = TovrinFilterXPC::Method;
using Kind = ControlOutcome::Kind;

ControlValue dataValue(std::optional<std::string> bytes) { return ControlValue(std::in_place_type<ControlData>, bytes); }

// The filter's answers to the questions the client asks after a change.
struct Filter {
    // mayChange is returned as the answer to Method::mayChange.
    bool mayChange = true;
    // When empty, organizationPolicy is answered with absent data, meaning no policy.
    std::optional<OrganizationPolicy> policy;
    std::vector<Method> asked;

    // The lambda captures this, so the Filter must outlive the call to ControlOutcome::of. Any
    // method other than the two answered returns std::nullopt.
    ControlOutcome::Ask ask() {
        return [this](Method method) -> std::optional<std::vector<ControlValue>> {
            asked.push_back(method);
            if (method == Method::mayChange) return std::vector<ControlValue>{ControlValue(mayChange)};
            if (method == Method::organizationPolicy)
                return std::vector<ControlValue>{dataValue(policy ? std::optional(policy->toJSON().dump()) : std::nullopt)};
            return std::nullopt;
        };
    }
};

// Only these three fields are set, and every other policy field keeps its default.
OrganizationPolicy policyWith(bool allowUserRules, bool allowPause, std::vector<std::string> required = {}) {
    OrganizationPolicy policy;
    policy.allowUserRules = allowUserRules;
    policy.allowPause = allowPause;
    policy.requiredBlocklists = std::move(required);
    return policy;
}

// Each refusal is told by the first reason that holds, asked of the filter; a change done asks
// nothing.
TEST(ControlOutcome, ARefusedChangeIsToldWhy) {
    // Revision 7 is the one the "changed since revision 7" line quotes.
    const std::vector<ControlValue> rules{dataValue("{}"), ControlValue(uint64_t{7})};
    // Result code 2 with revision 0 and no unapplied data is the reply for rules that were not
    // saved. The outcome then depends on what the filter answers when asked.
    const std::vector<ControlValue> notSaved{ControlValue(int64_t{2}), ControlValue(uint64_t{0}), dataValue(std::nullopt)};
    // The id "ads" is the list that policyWith's required list names below.
    const std::vector<ControlValue> listArguments{ControlValue(std::string("ads")), ControlValue(std::string("Ads")),
                                                  ControlValue(std::string("")), dataValue("a.example\n")};
    const std::vector<ControlValue> pause{ControlValue(600.0)};
    const std::vector<ControlValue> none;
    struct Case {
        const char* name;
        Method method;
        std::vector<ControlValue> arguments, reply;
        bool mayChange;
        std::optional<OrganizationPolicy> policy;
        Kind kind;
        std::string line;  // the start of its one line
    };
    // Several cases send no reply values, so the outcome there comes only from what the filter
    // answers. Removing "ads" is refused only when the policy requires it. A pause of -1.0 by a
    // user who may not change settings is still done.
    const std::vector<Case> cases = {
        {"rules saved", Method::setRulesNamingUnapplied, rules,
         {ControlValue(int64_t{0}), ControlValue(uint64_t{8}), dataValue("[]")}, true, std::nullopt, Kind::done, ""},
        {"rules of another revision", Method::setRulesNamingUnapplied, rules,
         {ControlValue(int64_t{1}), ControlValue(uint64_t{0}), dataValue(std::nullopt)}, true, std::nullopt, Kind::refused,
         "the rules changed since revision 7"},
        {"rules by a user", Method::setRules, rules, {ControlValue(int64_t{2}), ControlValue(uint64_t{0})}, false,
         std::nullopt, Kind::refused, "this user may not change the filter's settings: only root and the members of "
                                      "the group \"admins\""},
        {"rules under a locking policy", Method::setRulesNamingUnapplied, rules, notSaved, true,
         policyWith(false, true), Kind::refused, "the organization's policy does not let users set rules"},
        {"rules not stored", Method::setRulesNamingUnapplied, rules, notSaved, true, std::nullopt, Kind::refused,
         "the filter could not store the rules"},
        {"profiles under a locking policy", Method::setProfiles, {dataValue("{}")}, {ControlValue(false)}, true,
         policyWith(false, true), Kind::refused, "the organization's policy does not let users set rules"},
        {"a list the policy requires", Method::installBlocklist, listArguments, {ControlValue(int64_t{-1})}, true,
         policyWith(true, true, {"ads"}), Kind::refused, "the organization's policy requires the list ads"},
        {"a ninth list", Method::installBlocklist, listArguments, {ControlValue(int64_t{-2})}, true, std::nullopt,
         Kind::refused, "the filter holds as many lists as it loads (8)"},
        {"removing a required list", Method::removeBlocklist, {ControlValue(std::string("ads"))}, none, true,
         policyWith(true, true, {"ads"}), Kind::refused, "the organization's policy requires the list ads"},
        {"a list removed", Method::removeBlocklist, {ControlValue(std::string("ads"))}, none, true, std::nullopt,
         Kind::done, ""},
        {"retention by a user", Method::setRetentionDays, {ControlValue(int64_t{7})}, none, false, std::nullopt,
         Kind::refused, "this user may not change"},
        {"a pause the policy forbids", Method::pauseFiltering, pause, none, true, policyWith(true, false),
         Kind::refused, "the organization's policy does not allow pausing"},
        {"a resume by a user", Method::pauseFiltering, {ControlValue(-1.0)}, none, false, std::nullopt, Kind::done, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Filter filter{c.mayChange, c.policy, {}};
        // "admins" is the group that the may-not-change line names.
        const ControlOutcome outcome = ControlOutcome::of(c.method, c.arguments, c.reply, filter.ask(), "admins");
        EXPECT_EQ(outcome.kind, c.kind);
        if (c.kind == Kind::done) {
            EXPECT_TRUE(outcome.lines.empty());
            continue;
        }
        ASSERT_EQ(outcome.lines.size(), 1u);
        // Only the start of the line is compared, leaving the rest of the wording free.
        EXPECT_TRUE(outcome.lines[0].starts_with(c.line)) << outcome.lines[0];
    }
}

// Reply code 0 at revision 3 with two unapplied entries gives one line per entry, in the form
// "rule POSITION is saved but not applied: DESCRIPTION: RULE". The reason field is not printed.
TEST(ControlOutcome, RulesSavedButNotAppliedAreNamedOneLineEach) {
    const std::string unapplied =
        R"([{"position":65,"reason":"conditionalLimit","description":"it is limited","rule":{"action":"block"}},)"
        R"({"position":66,"reason":"noCondition","description":"it has no condition","rule":{"action":"allow"}}])";
    Filter filter;
    const std::vector<ControlValue> reply{ControlValue(int64_t{0}), ControlValue(uint64_t{3}), dataValue(unapplied)};
    const ControlOutcome outcome =
        ControlOutcome::of(Method::setRulesNamingUnapplied, {}, reply, filter.ask(), "sudo");
    EXPECT_EQ(outcome.kind, Kind::notAllApplied);
    EXPECT_EQ(outcome.lines, (std::vector<std::string>{
                                 R"(rule 65 is saved but not applied: it is limited: {"action":"block"})",
                                 R"(rule 66 is saved but not applied: it has no condition: {"action":"allow"})"}));
    // A notAllApplied outcome asks the filter nothing.
    EXPECT_TRUE(filter.asked.empty());
}

}  // namespace
}  // namespace tovrin
