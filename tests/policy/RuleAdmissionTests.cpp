/*
 * Checks that RuleAdmission::unapplied names exactly the rules a compiled snapshot leaves out,
 * each with its list position and refusal. The first test covers each refusal: the conditional
 * limit, no condition, an invalid domain and a domain that is too deep. The second test confirms
 * those rules have no effect on decide.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TovrinCore/policy/RuleAdmission.h"
#include "TovrinCore/policy/RuleSnapshot.h"
#include "tests/policy/SnapshotFixtures.h"

namespace tovrin {
namespace {

using namespace test;
using Refusal = RuleAdmission::Refusal;

// A network rule for 10.N.0.0/16.
RuleSpec network(int n, RuleAction action = RuleAction::block) {
    // Each n gives its own /16, so two rules are equal only when n repeats.
    return RuleSpec{.action = action, .network = "10." + std::to_string(n) + ".0.0/16"};
}

// The positions and refusals the report gives for a list of rules.
std::vector<std::pair<size_t, Refusal>> reported(const std::vector<RuleSpec>& specs, Date now = 0) {
    std::vector<std::pair<size_t, Refusal>> found;
    // The position is the zero-based index into the list passed in, counted before expired rules
    // are dropped.
    for (const auto& rule : RuleAdmission::unapplied(rules(specs), now)) found.emplace_back(rule.position, rule.refusal);
    return found;
}

TEST(RuleAdmission, NamesEachRuleTheIndexLeavesOutWithItsReason) {
    std::vector<RuleSpec> sixtyFive;
    for (int n = 0; n < 65; ++n) sixtyFive.push_back(network(n));

    std::vector<RuleSpec> repeated;  // 64 distinct, each again after it, then one more
    // Indexes 2n and 2n+1 hold the same rule, so 128 entries give only 64 distinct conditionals,
    // and the allow at index 128 is the 65th and the one refused.
    for (int n = 0; n < 64; ++n) repeated.insert(repeated.end(), {network(n), network(n)});
    repeated.push_back(RuleSpec{.action = RuleAction::allow, .network = "10.0.0.0/16"});  // other action

    std::vector<RuleSpec> expiredFirst = sixtyFive;
    expiredFirst.front().expires = 100;  // gone before compiling: the 65th then takes its place

    std::string deep = "example";
    // Thirty-one prefixes plus example make 32 labels, one more than the 31 that still compile.
    for (int labels = 1; labels < 32; ++labels) deep = "a." + deep;

    struct Case {
        const char* name;
        std::vector<RuleSpec> rules;
        std::vector<std::pair<size_t, Refusal>> expected;
    };
    const std::vector<Case> cases = {
        {"65 network rules", sixtyFive, {{64, Refusal::conditionalLimit}}},
        {"repeats take no place", repeated, {{128, Refusal::conditionalLimit}}},
        {"an expired rule leaves its place", expiredFirst, {}},
        {"a rule without a condition", {RuleSpec{}, RuleSpec{.ports = std::pair{25, 25}}}, {{0, Refusal::noCondition}}},
        {"a domain that is no name", {RuleSpec{.domain = "10.0.0.1"}}, {{0, Refusal::invalidDomain}}},
        {"a domain of 32 labels", {RuleSpec{.domain = deep}}, {{0, Refusal::deepDomain}}},
        {"domains and apps take no place", {RuleSpec{.domain = "example.com"}, RuleSpec{.app = teamApp("a")}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With now at 1000, the expiry at 100 is already past.
        EXPECT_EQ(reported(c.rules, 1000), c.expected);
    }
}

// What the report names is what the index does: the 65th network rule does not block, the 64th
// does, and a rule without a condition blocks nothing.
TEST(RuleAdmission, TheIndexAppliesNoRuleTheReportNames) {
    std::vector<RuleSpec> specs;
    for (int n = 0; n < 65; ++n) specs.push_back(network(n));
    specs.push_back(RuleSpec{});
    const auto left = RuleAdmission::unapplied(rules(specs), 0);
    ASSERT_EQ(left.size(), 2u);
    // The refused network rule is the 65th, at index 64.
    EXPECT_EQ(left[0].rule, specs[64].rule());
    // In JSON the position is one-based, so the condition-less rule at index 65 is written as 66.
    nlohmann::ordered_json expected = {{"position", 66},
                                       {"reason", "noCondition"},
                                       {"description", RuleAdmission::description(Refusal::noCondition)},
                                       {"rule", {{"action", "block"}}}};
    EXPECT_EQ(left[1].toJSON(), expected);

    const RuleSnapshot snapshot(rules(specs), {}, {}, {}, false, false);
    const auto decide = [&](const char* address) {
        return snapshot.decide(std::nullopt, std::nullopt, IPAddress::fromText(address), 443).action;
    };
    // The 64th rule, n = 63, blocks; the refused 65th rule leaves 10.64.x.x allowed, and the rule
    // with no condition blocks nothing.
    EXPECT_EQ(decide("10.63.1.1"), RuleAction::block);
    EXPECT_EQ(decide("10.64.1.1"), RuleAction::allow);
    EXPECT_EQ(decide("192.0.2.1"), RuleAction::allow);
}

}  // namespace
}  // namespace tovrin
