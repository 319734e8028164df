/*
 * Tests the pairwise findings of the rule analysis on small hand-built rule lists: Redundant,
 * Exception and Limited. It also tests the two operations those findings rest on:
 * RuleMatcher::intersection, and RuleAnalyzer::exception, which builds the allow rule for the
 * flows two rules share. Each test builds rules with the shared allow and block helpers. It then
 * compares the whole findings list, in order, so a test also fails when an unexpected extra
 * finding appears.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "TovrinCore/rules/RuleAnalyzer.h"
#include "TovrinCore/rules/RuleMatcher.h"
#include "tests/rules/AnalysisTestRules.h"

namespace tovrin {
namespace {

using test::allow;
using test::block;
using test::teamApp;
using F = RuleFinding;

// Every analysis uses this fixed clock, so expiry and creation comparisons never depend on the
// wall clock.
constexpr Date now = 800'000'000;
const AppIdentity appA = teamApp("TEAM1", "com.example.a");

// Runs the full analysis with no organization policy and no protected apps, and keeps only the
// findings.
std::vector<F> findings(const std::vector<Rule>& rules) {
    return RuleAnalyzer::analyze(rules, std::nullopt, {}, now).findings;
}

TEST(PairwiseRuleAnalysis, RedundantUnlessAnOppositeRuleStandsBetween) {
    const Rule allowApp = allow({.app = appA});
    const Rule allowAppD = allow({.app = appA, .domain = "d.example"});
    // allowAppD's flows lie inside allowApp's and both allow, so the narrower rule is reported
    // redundant against the wider one, and the wider rule gets no finding.
    EXPECT_EQ(findings({allowApp, allowAppD}), (std::vector<F>{{allowAppD, F::Redundant{allowApp}}}));

    // A block for every app to D stands between: the narrow allow is an exception to it instead.
    const Rule blockD = block({.domain = "d.example"});
    // blockD encloses allowAppD but not allowApp, so removing allowAppD would let blockD decide
    // its flows. It is no longer redundant, and it becomes an exception to the enclosing opposite
    // rule.
    EXPECT_EQ(findings({allowApp, allowAppD, blockD}), (std::vector<F>{{allowAppD, F::Exception{blockD}}}));
}

TEST(PairwiseRuleAnalysis, RedundantBlockUnlessAnAllowCutsIntoTheWiderBlockOnly) {
    const Rule blockD = block({.domain = "d.example"});
    const Rule blockLower = block({.domain = "www.d.example"});
    EXPECT_EQ(findings({blockD, blockLower}), (std::vector<F>{{blockLower, F::Redundant{blockD}}}));

    // An allow inside the lower block too changes nothing about the lower block.
    const Rule allowLower = allow({.app = appA, .domain = "www.d.example"});
    // allowLower sits inside the lower block, so it does not spoil the redundancy. Its Exception
    // names blockLower, the innermost enclosing block, not blockD.
    EXPECT_EQ(findings({blockD, blockLower, allowLower}),
              (std::vector<F>{{blockLower, F::Redundant{blockD}}, {allowLower, F::Exception{blockLower}}}));

    // An allow for D cuts into the wide block around the lower one: the lower block matters.
    const Rule allowD = allow({.app = appA, .domain = "d.example"});
    // allowD lies inside blockD but not inside blockLower, and overlaps blockLower only for app A.
    // Dropping blockLower would change what allowD lets through, so blockLower is not redundant.
    // allowD is instead limited by it, because no rule covers exactly their shared flows.
    EXPECT_EQ(findings({blockD, blockLower, allowD}),
              (std::vector<F>{{allowD, F::Exception{blockD}}, {allowD, F::Limited{{blockLower}}}}));
}

TEST(PairwiseRuleAnalysis, ExceptionNamesTheInnermostEnclosingRule) {
    const Rule allowL = allow({.app = appA, .domain = "l.d.example"});
    const Rule blockD = block({.domain = "d.example"});
    const Rule blockL = block({.domain = "l.d.example"});
    // Both orders must give the same answer, so the choice of enclosing rule does not depend on
    // list position.
    for (const auto& rules :
         {std::vector<Rule>{allowL, blockD, blockL}, std::vector<Rule>{blockL, blockD, allowL}}) {
        const auto found = findings(rules);
        // blockL lies inside blockD, so blockL is the innermost rule enclosing allowL and the only
        // one named.
        EXPECT_NE(std::find(found.begin(), found.end(), F(allowL, F::Exception{blockL})), found.end());
        EXPECT_EQ(std::find(found.begin(), found.end(), F(allowL, F::Exception{blockD})), found.end());
    }
    // A block inside a wider allow is an exception too.
    const Rule allowApp = allow({.app = appA});
    const Rule blockAppD = block({.app = appA, .domain = "d.example"});
    // The rule for an enclosing pair works in both directions: here the narrow rule blocks and the
    // wide one allows.
    EXPECT_EQ(findings({allowApp, blockAppD}), (std::vector<F>{{blockAppD, F::Exception{allowApp}}}));
}

TEST(PairwiseRuleAnalysis, PartlyOverlappingBlocksLimitAnAllow) {
    const Rule allowLow = allow({.app = appA, .domain = "d.example", .ports = {{1, 1000}}});
    const Rule blockHigh = block({.domain = "d.example", .ports = {{500, 2000}}});
    // The two ranges share ports 500 to 1000 without either holding the other, so the block cuts
    // part of the allow away.
    EXPECT_EQ(findings({allowLow, blockHigh}), (std::vector<F>{{allowLow, F::Limited{{blockHigh}}}}));

    // An explicit rule for exactly the shared flows: no longer limited.
    const Rule shared = allow({.app = appA, .domain = "d.example", .ports = {{500, 1000}}});
    // shared has exactly the matcher of allowLow's intersection with blockHigh, and that removes
    // the Limited finding for allowLow. The check looks only at that finding, because shared
    // itself may draw others.
    const auto found = findings({allowLow, blockHigh, shared});
    EXPECT_TRUE(std::none_of(found.begin(), found.end(), [&](const F& f) {
        return f.rule == allowLow && std::holds_alternative<F::Limited>(f.kind);
    }));

    // A domain and a network always overlap but have no single intersection.
    const Rule allowDomain = allow({.signer = AppIdentity::Signer::team("TEAM1"), .domain = "d.example"});
    const Rule blockNetwork = block({.app = appA, .network = "10.0.0.0/8"});
    // The domain and network intersection is empty as a single matcher, but the scopes still
    // overlap, so the block still limits the allow.
    EXPECT_EQ(findings({allowDomain, blockNetwork}),
              (std::vector<F>{{allowDomain, F::Limited{{blockNetwork}}}}));
    // Blocks are never limited; disjoint scopes do not overlap.
    const Rule blockDomain = block({.domain = "d.example"});
    const Rule allowNetwork = allow({.network = "10.0.0.0/8"});
    // Only the allow gets a finding. The block, although partly covered by the allow, is never
    // reported as limited.
    EXPECT_EQ(findings({blockDomain, allowNetwork}),
              (std::vector<F>{{allowNetwork, F::Limited{{blockDomain}}}}));
    // The two rules name different apps, so they share no flows and give no finding at all.
    EXPECT_TRUE(findings({allow({.app = appA, .domain = "d.example"}),
                          block({.app = teamApp("TEAM1", "com.example.b"), .network = "10.0.0.0/8"})})
                    .empty());
}

TEST(PairwiseRuleAnalysis, LimitedNamesTheFirstFiveBlocks) {
    const Rule wide = allow({.app = appA, .domain = "d.example", .ports = {{100, 200}}});
    std::vector<Rule> rules = {wide};
    std::vector<Rule> blocks;
    for (uint16_t i = 0; i < 7; ++i) {
        // The block for i covers ports 150+i to 300. Each block overlaps wide's 100 to 200 without
        // containing it, and each block after the first lies inside the one before.
        blocks.push_back(block({.domain = "d.example", .ports = {{static_cast<uint16_t>(150 + i), 300}}}));
    }
    rules.insert(rules.end(), blocks.begin(), blocks.end());
    const auto found = findings(rules);
    // The blocks nest one inside the other: all but the widest are redundant.
    ASSERT_FALSE(found.empty());
    // wide comes first in the list, so its finding comes first. The Limited list keeps the blocks
    // in rule order and stops after five, so blocks[5] and blocks[6] are left out.
    EXPECT_EQ(found.front(), F(wide, F::Limited{{blocks.begin(), blocks.begin() + 5}}));
}

TEST(RuleMatcherIntersection, CoversExactlyTheSharedFlows) {
    // Dereferences the result of fromRule, so every rule used in these cases must have a
    // condition.
    const auto matcher = [](const Rule& rule) { return *RuleMatcher::fromRule(rule); };
    const auto intersection = [&](const Rule& a, const Rule& b) {
        auto forward = matcher(a).intersection(matcher(b));
        // Each intersection is checked in both argument orders, so the test also fails if the
        // operation is not symmetric.
        EXPECT_EQ(forward, matcher(b).intersection(matcher(a)));
        return forward;
    };
    const auto signer = AppIdentity::Signer::team("TEAM1");
    const AppIdentity otherTeamApp = teamApp("TEAM2", "com.example.a");
    struct Case {
        Rule a, b;
        std::optional<Rule> expected;  // a rule whose matcher is the intersection
    };
    // Nested networks or ports intersect to the narrower part, and ranges that touch at 90 share
    // just port 90. Adjacent ranges, different address families, unrelated domains, and a domain
    // against a network give no intersection. Domains compare without regard to letter case, and
    // the result is in lower case. A signer and an app of that signer give the app. Conditions
    // from both sides combine field by field.
    const Case cases[] = {
        {block({.network = "10.0.0.0/8"}), block({.network = "10.1.0.0/16"}),
         block({.network = "10.1.0.0/16"})},
        {block({.network = "10.0.0.0/8"}), block({.network = "11.0.0.0/8"}), std::nullopt},
        {block({.network = "10.0.0.0/8"}), block({.network = "::/0"}), std::nullopt},
        {block({.ports = {{80, 90}}}), block({.ports = {{90, 100}}}), block({.ports = {{90, 90}}})},
        {block({.ports = {{80, 89}}}), block({.ports = {{90, 100}}}), std::nullopt},
        {block({.domain = "d.example"}), block({.domain = "WWW.d.example"}),
         block({.domain = "www.d.example"})},
        {block({.domain = "d.example"}), block({.domain = "e.example"}), std::nullopt},
        {block({.domain = "d.example"}), block({.network = "10.0.0.0/8"}), std::nullopt},
        {block({.signer = signer}), block({.app = appA, .ports = {{443, 443}}}),
         block({.app = appA, .ports = {{443, 443}}})},
        {block({.signer = signer}), block({.app = otherTeamApp}), std::nullopt},
        {block({.app = appA}), block({.app = teamApp("TEAM1", "com.example.b")}), std::nullopt},
        {block({.signer = signer, .ports = {{1, 10}}}), block({.domain = "d.example"}),
         block({.signer = signer, .domain = "d.example", .ports = {{1, 10}}})},
    };
    for (const auto& c : cases) {
        std::optional<RuleMatcher> expected;
        // A case without an expected rule expects no intersection at all.
        if (c.expected) expected = matcher(*c.expected);
        EXPECT_EQ(intersection(c.a, c.b), expected)
            << test::describe(c.a) << " " << test::describe(c.b);
    }
}

TEST(RuleAnalyzerException, BuildsTheAllowRuleOfTheSharedFlows) {
    const auto signer = AppIdentity::Signer::team("TEAM1");
    const Rule allowSignerD =
        allow({.signer = signer, .domain = "D.example.", .expires = now + 5, .created = 1});
    const Rule blockApp443 = block({.app = appA, .ports = {{443, 443}}, .created = 2});
    // The built rule takes the app from the block and the normalized domain from the allow: lower
    // case, no trailing dot. It has port 443, no expiry even though the allow expires, and
    // creation time now rather than either source's creation time.
    const Rule expected = Rule(appA, std::nullopt, "d.example", std::nullopt, PortRange(443),
                               RuleAction::allow, std::nullopt, now);
    EXPECT_EQ(RuleAnalyzer::exception(allowSignerD, blockApp443, now), expected);
    // Which argument is the allow and which the block does not change the result.
    EXPECT_EQ(RuleAnalyzer::exception(blockApp443, allowSignerD, now), expected);

    const Rule otherSigner = block({.app = teamApp("TEAM2", "com.example.a"), .ports = {{443, 443}}});
    // An app signed by another team shares no flows with the TEAM1 signer scope.
    EXPECT_EQ(RuleAnalyzer::exception(allowSignerD, otherSigner, now), std::nullopt);
    EXPECT_EQ(RuleAnalyzer::exception(allowSignerD, block({.domain = "other.example"}), now), std::nullopt);
    // A block with no condition gives no exception rule.
    EXPECT_EQ(RuleAnalyzer::exception(allowSignerD, block({}), now), std::nullopt);

    // A network and a signer scope carry over as they are.
    EXPECT_EQ(RuleAnalyzer::exception(allow({.signer = signer}), block({.network = "10.0.0.0/8"}), now),
              Rule(std::nullopt, signer, std::nullopt, IPNetwork::fromText("10.0.0.0/8"), std::nullopt,
                   RuleAction::allow, std::nullopt, now));
}

}  // namespace
}  // namespace tovrin
