/*
 * Checks how RuleImportPlan combines the current rule set with an incoming one, in merge or
 * replace mode, given the known list ids, an optional organization policy, protected apps and a
 * time taken as now. The tests compare the resulting rule set and the seven counters. They cover
 * expiry, invalid rules, duplicate copies, supersession by creation date, list and app-list
 * handling, tidying of the current set, and findings that need attention. The helpers fix now and,
 * through plan, an empty set of protected apps, so each test varies only the inputs it is about.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "TovrinCore/rules/RuleImportPlan.h"
#include "TovrinCore/values/AppIdentitySet.h"

namespace tovrin {
namespace {

using Mode = RuleImportPlan::Mode;
using Lists = absl::flat_hash_set<std::string, KeyedHash>;
using Apps = AppIdentitySet;
using Texts = std::vector<std::string>;

// A fixed now keeps the expiry checks deterministic; a rule whose expiry equals now is already
// treated as expired.
constexpr Date now = 800000000;
constexpr Date hour = 3600;

Rule domainRule(std::string domain, RuleAction action, std::optional<Date> expires = std::nullopt,
                std::optional<Date> created = std::nullopt) {
    // Only the domain condition, the action and the two dates are set; every other condition stays
    // empty.
    return Rule(std::nullopt, std::nullopt, std::move(domain), std::nullopt, std::nullopt, action, expires,
                created);
}
Rule block(std::string domain, std::optional<Date> expires = std::nullopt,
           std::optional<Date> created = std::nullopt) {
    return domainRule(std::move(domain), RuleAction::block, expires, created);
}
Rule allow(std::string domain, std::optional<Date> expires = std::nullopt,
           std::optional<Date> created = std::nullopt) {
    return domainRule(std::move(domain), RuleAction::allow, expires, created);
}
// Only an action: no condition the filter can apply.
Rule noCondition() {
    // With no condition set, this rule is counted invalid when incoming, and needs attention when
    // current.
    return Rule(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, RuleAction::block,
                std::nullopt, std::nullopt);
}

// A team-signed app shared by the app-list and protected-app cases.
const AppIdentity browser(AppIdentity::Signer::team("ABCDE12345"), "com.example.Browser");

// Passes an empty set of protected apps and the fixed now; the one test that needs protected apps
// calls the constructor directly.
RuleImportPlan plan(const RuleSet& current, const RuleSet& incoming, Mode mode, const Lists& known = {},
                    const std::optional<OrganizationPolicy>& policy = std::nullopt) {
    return RuleImportPlan(current, incoming, mode, known, policy, Apps{}, now);
}

// Every counter defaults to zero, so an expected value only names its nonzero fields. The
// defaulted == compares all seven, and << lets gtest print both sides when they differ.
struct Counts {
    int added = 0, alreadyPresent = 0, replaced = 0, outdated = 0, invalid = 0, removed = 0,
        needingAttention = 0;
    friend bool operator==(const Counts&, const Counts&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Counts& c) {
        return out << "added " << c.added << ", alreadyPresent " << c.alreadyPresent << ", replaced "
                   << c.replaced << ", outdated " << c.outdated << ", invalid " << c.invalid << ", removed "
                   << c.removed << ", needingAttention " << c.needingAttention;
    }
};

// Copies the plan's counters in the order Counts declares them, which the positional initializer
// depends on.
Counts counts(const RuleImportPlan& plan) {
    return Counts{plan.added,   plan.alreadyPresent, plan.replaced,        plan.outdated,
                  plan.invalid, plan.removed,        plan.needingAttention};
}

// allCases lists merge before replace.
TEST(RuleImportPlan, ModesAreListedInOrder) {
    EXPECT_EQ(RuleImportPlan::allCases, (std::array<Mode, 2>{Mode::merge, Mode::replace}));
}

// Expired incoming rules are discarded first. Merging them leaves the counts at zero and the
// result equal to current, while replacing still removes both current rules.
TEST(RuleImportPlan, ExpiredIncomingRulesChangeNothingAndCountNowhere) {
    const RuleSet current({block("ads.example"), allow("intranet.example")}, false);
    // An expired rule is dropped before anything else, so one without a condition counts nowhere too.
    Rule expiredWithoutCondition = noCondition();
    expiredWithoutCondition.expires = now;
    const RuleSet expiredOnly(
        {block("tracker.example", now), allow("cdn.example", now - hour), expiredWithoutCondition}, false);

    const RuleImportPlan merged = plan(current, expiredOnly, Mode::merge);
    EXPECT_EQ(counts(merged), (Counts{}));
    EXPECT_EQ(merged.result.rules, current.rules);
    EXPECT_TRUE(merged.isNoOp(current));

    const RuleImportPlan replaced = plan(current, expiredOnly, Mode::replace);
    EXPECT_EQ(counts(replaced), (Counts{.removed = 2}));
    EXPECT_TRUE(replaced.result.rules.empty());
}

// Three rules are invalid: the one without a condition, the domain of 32 labels, and the text with
// spaces and "!". Only ok.example is added and appears in the result.
TEST(RuleImportPlan, RulesWithoutAUsableConditionCountAsInvalid) {
    std::string deep = "example";
    for (int i = 0; i < 31; ++i) deep = "a." + deep;  // 32 labels
    const RuleSet incoming({noCondition(), block(deep), block("not a domain!"), block("ok.example")}, false);
    const RuleImportPlan merged = plan(RuleSet(), incoming, Mode::merge);
    EXPECT_EQ(counts(merged), (Counts{.added = 1, .invalid = 3}));
    EXPECT_EQ(merged.result.rules, std::vector<Rule>{block("ok.example")});
}

// Among incoming copies of the same domain rule, a permanent copy wins over a later-created one
// with an expiry. Otherwise the later expiry wins, and case and a trailing dot do not stop
// ADS.example. from matching ads.example.
TEST(RuleImportPlan, OfIncomingCopiesTheOneTheAnalysisKeepsIsAdded) {
    // The permanent first copy stays: added; the later copy is already present.
    const RuleSet permanentFirst({block("ads.example", std::nullopt, 1), block("ads.example", now + hour, 2)},
                                 false);
    const RuleImportPlan first = plan(RuleSet(), permanentFirst, Mode::merge);
    EXPECT_EQ(counts(first), (Counts{.added = 1, .alreadyPresent = 1}));
    EXPECT_EQ(first.result.rules, std::vector<Rule>{block("ads.example", std::nullopt, 1)});

    // The second copy expires later and wins: the first is outdated, the second already present.
    const RuleSet laterSecond({block("ads.example", now + hour, 1), block("ADS.example.", now + 2 * hour, 2)},
                              false);
    const RuleImportPlan second = plan(RuleSet(), laterSecond, Mode::merge);
    EXPECT_EQ(counts(second), (Counts{.alreadyPresent = 1, .outdated = 1}));
    EXPECT_EQ(second.result.rules, std::vector<Rule>{block("ADS.example.", now + 2 * hour, 2)});
}

TEST(RuleImportPlan, ANewerOppositeRuleReplacesACurrentOne) {
    const RuleSet current({allow("intranet.example"), block("ads.example", std::nullopt, 100)}, false);
    const RuleSet newer({allow("ads.example", std::nullopt, 200)}, false);
    // The incoming allow, created at 200, supersedes the current block created at 100: that counts
    // as one replaced and one added, and the new rule is appended after the untouched intranet
    // rule.
    const RuleImportPlan merged = plan(current, newer, Mode::merge);
    EXPECT_EQ(counts(merged), (Counts{.added = 1, .replaced = 1}));
    EXPECT_EQ(merged.result.rules,
              (std::vector<Rule>{allow("intranet.example"), allow("ads.example", std::nullopt, 200)}));

    // A newer current rule wins instead: the incoming one is outdated.
    const RuleSet older({allow("ads.example", std::nullopt, 50)}, false);
    // The incoming rule, created at 50, is older than the current one at 100, so it is outdated
    // and the result stays equal to current.
    const RuleImportPlan kept = plan(current, older, Mode::merge);
    EXPECT_EQ(counts(kept), (Counts{.outdated = 1}));
    EXPECT_EQ(kept.result.rules, current.rules);

    // With replace nothing current is left to supersede.
    const RuleImportPlan replaced = plan(current, newer, Mode::replace);
    // Replace removes both current rules first, so the incoming allow counts only as added.
    EXPECT_EQ(counts(replaced), (Counts{.added = 1, .removed = 2}));
}

// The current block is already superseded by the current allow, so importing that same allow
// counts only as already present. The older block leaves the result without being counted as
// replaced or removed.
TEST(RuleImportPlan, ACurrentRuleSupersededByAnotherCurrentRuleIsNotReplacedByTheImport) {
    const Rule older = block("ads.example", std::nullopt, 100);
    const Rule newer = allow("ads.example", std::nullopt, 200);
    const RuleSet current({older, newer}, false);
    const RuleImportPlan merged = plan(current, RuleSet({newer}, false), Mode::merge);
    EXPECT_EQ(counts(merged), (Counts{.alreadyPresent = 1}));
    EXPECT_EQ(merged.result.rules, std::vector<Rule>{newer});
}

TEST(RuleImportPlan, MergingARuleSetIntoItselfFindsEverythingPresent) {
    const RuleSet current(
        {block("ads.example", std::nullopt, 1), allow("intranet.example", now + hour),
         block("ads.example", std::nullopt, 2), block("old.example", now - hour), noCondition()},
        false);
    // Of the five rules, two copies of ads.example collapse into one, the expired rule drops out,
    // and the rule without a condition is invalid as incoming but kept as current.
    const RuleImportPlan merged = plan(current, current, Mode::merge);
    // Usable incoming rules: the three unexpired ones with a condition.
    EXPECT_EQ(counts(merged), (Counts{.alreadyPresent = 3, .invalid = 1, .needingAttention = 1}));
    // The analysis' cleaned list of the current rules: one copy of each, the expired rule gone, the
    // current rule without a condition kept (it needs attention).
    EXPECT_EQ(merged.result.rules, (std::vector<Rule>{block("ads.example", std::nullopt, 1),
                                                      allow("intranet.example", now + hour), noCondition()}));
}

// Merge treats a rule with the same condition and action as already present despite its different
// creation date. Replace removes the current rule and adds the incoming one as it is.
TEST(RuleImportPlan, ARuleLikeACurrentOneIsPresentOnlyWhenMerging) {
    const RuleSet current({block("ads.example", std::nullopt, 1)}, false);
    const RuleSet incoming({block("ads.example", std::nullopt, 2)}, false);
    EXPECT_EQ(counts(plan(current, incoming, Mode::merge)), (Counts{.alreadyPresent = 1}));
    const RuleImportPlan replaced = plan(current, incoming, Mode::replace);
    EXPECT_EQ(counts(replaced), (Counts{.added = 1, .removed = 1}));
    EXPECT_EQ(replaced.result.rules, incoming.rules);
}

// All three current rules count as removed, the expired one and the one without a condition
// included. The result takes the second argument and the enabled lists from incoming, but keeps
// the current value of the last flag.
TEST(RuleImportPlan, ReplacingWithNoRulesRemovesEveryCurrentRuleButKeepsBlockEverything) {
    const RuleSet current({block("ads.example"), block("old.example", now - hour), noCondition()}, true,
                          Texts{"list-a"}, std::nullopt, true);
    const RuleSet incoming({}, std::nullopt, Texts{"list-b"}, std::nullopt, false);
    const RuleImportPlan replaced = plan(current, incoming, Mode::replace, Lists{"list-a", "list-b"});
    EXPECT_EQ(counts(replaced), (Counts{.removed = 3}));
    EXPECT_EQ(replaced.result, RuleSet({}, std::nullopt, Texts{"list-b"}, std::nullopt, true));
}

// Under merge the current flags stay as they are in both directions. Under replace the second
// argument follows incoming, while the last one still stays from current.
TEST(RuleImportPlan, BlockNewAppsComesWithTheRulesAndBlockEverythingNeverDoes) {
    const RuleSet off({}, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    const RuleSet on({}, true, std::nullopt, std::nullopt, true);
    EXPECT_EQ(plan(off, on, Mode::merge).result, off);
    EXPECT_EQ(plan(off, on, Mode::replace).result,
              RuleSet({}, true, std::nullopt, std::nullopt, std::nullopt));
    EXPECT_EQ(plan(on, off, Mode::merge).result, on);
    EXPECT_EQ(plan(on, off, Mode::replace).result,
              RuleSet({}, std::nullopt, std::nullopt, std::nullopt, true));
}

// List ids that are not known, from enabled lists and from app-list rules alike, are dropped and
// reported once each, sorted. List changes touch none of the rule counters.
TEST(RuleImportPlan, UnknownListsAreSkippedAndListedOnce) {
    const AppIdentity mail(AppIdentity::Signer::apple(), "com.apple.mail");
    const RuleSet current({}, std::nullopt, Texts{"zeta", "alpha"},
                          std::vector<AppListRule>{{browser, "alpha"}}, std::nullopt);
    const RuleSet incoming(
        {}, std::nullopt, Texts{"unknown-2", "beta", "unknown-1", "unknown-2"},
        std::vector<AppListRule>{
            {browser, "alpha"}, {mail, "unknown-1"}, {mail, "beta"}, {mail, "unknown-3"}, {mail, "beta"}},
        std::nullopt);
    const Lists known{"alpha", "beta", "zeta"};

    // Merge unites the enabled lists into sorted order, and keeps one copy of the repeated
    // mail–beta entry beside the browser–alpha entry that both sets hold.
    const RuleImportPlan merged = plan(current, incoming, Mode::merge, known);
    EXPECT_EQ(merged.skippedLists, (Texts{"unknown-1", "unknown-2", "unknown-3"}));
    EXPECT_EQ(merged.result.enabledLists, (Texts{"alpha", "beta", "zeta"}));
    EXPECT_EQ(merged.result.appLists, (std::vector<AppListRule>{{browser, "alpha"}, {mail, "beta"}}));
    EXPECT_EQ(counts(merged), (Counts{}));

    // Replace takes only the incoming known lists, so current's alpha and zeta are gone.
    const RuleImportPlan replaced = plan(current, incoming, Mode::replace, known);
    EXPECT_EQ(replaced.result.enabledLists, Texts{"beta"});
    EXPECT_EQ(replaced.result.appLists, (std::vector<AppListRule>{{browser, "alpha"}, {mail, "beta"}}));

    // Nothing known: every incoming id is skipped, and the current switches stay as they were.
    const RuleImportPlan nothingKnown = plan(current, incoming, Mode::merge);
    EXPECT_EQ(nothingKnown.skippedLists, (Texts{"alpha", "beta", "unknown-1", "unknown-2", "unknown-3"}));
    EXPECT_EQ(nothingKnown.result.enabledLists, (Texts{"alpha", "zeta"}));
    EXPECT_EQ(nothingKnown.result.appLists, current.appLists);
}

// isNoOp compares the result with the set it is given. A set already in tidy form compares equal
// when nothing is merged in.
TEST(RuleImportPlan, IsNoOpOnlyWhenTheResultEqualsTheRuleSet) {
    const RuleSet clean({block("ads.example")}, true, Texts{"alpha", "zeta"},
                        std::vector<AppListRule>{{browser, "alpha"}}, false);
    EXPECT_TRUE(plan(clean, RuleSet(), Mode::merge).isNoOp(clean));

    // Merging nothing still tidies the current set: sorted ids without repeats, an empty list and
    // a false flag as absent.
    for (const RuleSet& untidy : {
             RuleSet({}, std::nullopt, Texts{"zeta", "alpha"}, std::nullopt, std::nullopt),
             RuleSet({}, std::nullopt, Texts{"alpha", "alpha"}, std::nullopt, std::nullopt),
             RuleSet({}, std::nullopt, Texts{}, std::nullopt, std::nullopt),
             RuleSet({}, std::nullopt, std::nullopt, std::vector<AppListRule>{}, std::nullopt),
             RuleSet({}, false, std::nullopt, std::nullopt, std::nullopt),
         }) {
        // Each untidy set is normalized in the result, so the plan is not a no-op for the input
        // but is a no-op for its own result.
        const RuleImportPlan merged = plan(untidy, RuleSet(), Mode::merge, Lists{"alpha", "zeta"});
        EXPECT_FALSE(merged.isNoOp(untidy)) << untidy.encoded();
        EXPECT_TRUE(merged.isNoOp(merged.result));
    }
    // zeta, alpha, zeta becomes alpha, zeta: the ids are sorted and repeats dropped.
    EXPECT_EQ(plan(RuleSet({}, std::nullopt, Texts{"zeta", "alpha", "zeta"}, std::nullopt, std::nullopt),
                   RuleSet(), Mode::merge)
                  .result.enabledLists,
              (Texts{"alpha", "zeta"}));
}

TEST(RuleImportPlan, CountsTheFindingsThatNeedAttention) {
    // A contradiction (no creation dates) needs attention.
    const RuleSet current({allow("ads.example")}, false);
    const RuleSet incoming({block("ads.example")}, false);
    // Without creation dates neither rule supersedes the other, so the block is added alongside
    // the allow and the contradiction counts once as needing attention.
    const RuleImportPlan merged = plan(current, incoming, Mode::merge);
    EXPECT_EQ(counts(merged), (Counts{.added = 1, .needingAttention = 1}));
    EXPECT_EQ(merged.result.rules, (std::vector<Rule>{allow("ads.example"), block("ads.example")}));

    // A policy that locks user rules overrules every kept rule.
    OrganizationPolicy locked;
    locked.allowUserRules = false;
    // With user rules locked, both rules in the result, the kept current one and the added one,
    // need attention, giving 2.
    const RuleImportPlan overruled = plan(RuleSet({block("one.example")}, false),
                                          RuleSet({block("two.example")}, false), Mode::merge, {}, locked);
    EXPECT_EQ(counts(overruled), (Counts{.added = 1, .needingAttention = 2}));

    // Protected apps reach the analysis too.
    const Rule blockBrowser(browser, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                            RuleAction::block, std::nullopt, std::nullopt);
    // The constructor is called directly, because plan always passes an empty set of protected
    // apps; blocking the protected browser is counted as needing attention.
    const RuleImportPlan protectedApp(RuleSet(), RuleSet({blockBrowser}, false), Mode::merge, Lists{},
                                      std::nullopt, Apps{browser}, now);
    EXPECT_EQ(counts(protectedApp), (Counts{.added = 1, .needingAttention = 1}));
}

}  // namespace
}  // namespace tovrin
