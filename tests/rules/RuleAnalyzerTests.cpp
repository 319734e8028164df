/*
 * Tests the full rule analysis, one pass at a time. It covers dropping expired rules, reporting
 * rules without a usable condition, and the group pass on rules with the same condition
 * (Duplicate, Contradiction, Superseded). It also covers organization policy and protected apps,
 * the limit of 64 conditional rules, and the size limit on the pairwise passes. Last come the
 * RuleReport and RuleFinding queries that pick the finding to show. Each test analyses at the
 * fixed clock through the helper below, which defaults to no policy and no protected apps.
 */
#include <gtest/gtest.h>

#include <vector>

#include "TovrinCore/rules/RuleAnalyzer.h"
#include "TovrinCore/values/AppIdentitySet.h"
#include "tests/rules/AnalysisTestRules.h"

namespace tovrin {
namespace {

using test::allow;
using test::block;
using test::teamApp;
using F = RuleFinding;

constexpr Date now = 800'000'000;
const AppIdentity appA = teamApp("TEAM1", "com.example.a");
const AppIdentity appB = teamApp("TEAM1", "com.example.b");

RuleReport analyze(const std::vector<Rule>& rules,
                   const std::optional<OrganizationPolicy>& policy = std::nullopt,
                   const AppIdentitySet& protectedApps = {}) {
    return RuleAnalyzer::analyze(rules, policy, protectedApps, now);
}

TEST(RuleAnalyzer, EmptyListGivesEmptyReport) {
    // An empty list gives a report equal to a default-constructed one: no rules and no findings.
    EXPECT_EQ(analyze({}), RuleReport());
}

TEST(RuleAnalyzer, ExpiredRulesAreDroppedSilently) {
    // Expiring exactly at now already counts as expired, while expiring at now + 1 does not. A
    // dropped rule gets no finding.
    const Rule atNow = block({.domain = "a.example", .expires = now});
    const Rule later = block({.domain = "b.example", .expires = now + 1});
    const auto report = analyze({atNow, later});
    EXPECT_EQ(report.rules, std::vector<Rule>{later});
    EXPECT_TRUE(report.findings.empty());
}

TEST(RuleAnalyzer, RulesWithoutConditionAreInvalidAndKeptInPlace) {
    const Rule bare = allow({});
    const Rule badDomain = block({.domain = "1.2.3.4", .network = "1.2.3.4/32"});
    const Rule good = block({.domain = "example.com"});
    const auto report = analyze({bare, good, badDomain, bare});
    // Invalid rules are not removed: each copy stays in the report and gets its own Invalid
    // finding, in input order. badDomain is invalid because it sets a domain and a network
    // together.
    EXPECT_EQ(report.rules, (std::vector<Rule>{bare, bare, good, badDomain}));
    EXPECT_EQ(report.findings,
              (std::vector<F>{{bare, F::Invalid{}}, {badDomain, F::Invalid{}}, {bare, F::Invalid{}}}));
}

TEST(RuleAnalyzer, SameConditionSameActionKeepsOne) {
    // Letter case and a trailing dot do not make another condition.
    const Rule lower = allow({.domain = "example.com"});
    // Both domains normalize to the same condition, so the first rule stays and the second is
    // reported as Duplicate.
    const Rule upper = allow({.domain = "EXAMPLE.com."});
    auto report = analyze({lower, upper});
    EXPECT_EQ(report.rules, std::vector<Rule>{lower});
    EXPECT_EQ(report.findings, (std::vector<F>{{upper, F::Duplicate{}}}));

    // The rule that lasts longest stays; among equals, the first.
    const Rule inHour = block({.domain = "example.com", .expires = now + 3600});
    const Rule forever = block({.domain = "example.com"});
    const Rule inTwoHours = block({.domain = "example.com", .expires = now + 7200});
    report = analyze({inHour, forever, inTwoHours});
    // forever outlasts both expiring rules, so it is kept even though it is not first. The other
    // two are reported in input order.
    EXPECT_EQ(report.rules, std::vector<Rule>{forever});
    EXPECT_EQ(report.findings, (std::vector<F>{{inHour, F::Duplicate{}}, {inTwoHours, F::Duplicate{}}}));

    report = analyze({forever, forever});
    EXPECT_EQ(report.rules, std::vector<Rule>{forever});
    // Exact copies give one Duplicate finding for the extra copy.
    EXPECT_EQ(report.findings, (std::vector<F>{{forever, F::Duplicate{}}}));
}

TEST(RuleAnalyzer, OppositeActionsOnOneConditionAreDecidedByAge) {
    struct Case {
        const char* name;
        Rule allowRule, blockRule;
        std::vector<F> findings;
        bool allowStays, blockStays;
    };
    // Every case puts both rules on the same domain, differing only in creation and expiry time.
    const auto a = [](std::optional<Date> created, std::optional<Date> expires) {
        return allow({.domain = "example.com", .expires = expires, .created = created});
    };
    const auto b = [](std::optional<Date> created, std::optional<Date> expires) {
        return block({.domain = "example.com", .expires = expires, .created = created});
    };
    const Date later = now + 86400;
    // Without two creation dates to compare, both rules stay, and the allow reports a
    // Contradiction. Between permanent rules, the older one is Superseded and removed. A temporary
    // newer rule does not supersede a permanent older one. When both are temporary, the newer one
    // wins.
    std::vector<Case> cases = {
        {"no dates", a({}, {}), b({}, {}), {}, true, true},
        {"one date", a(1, {}), b({}, {}), {}, true, true},
        {"equal dates", a(5, {}), b(5, {}), {}, true, true},
        {"block newer", a(1, {}), b(2, {}), {}, false, true},
        {"allow newer", a(2, {}), b(1, {}), {}, true, false},
        {"temporary allow newer", a(2, later), b(1, {}), {}, true, true},
        {"temporary block newer", a(1, {}), b(2, later), {}, true, true},
        {"both temporary, allow newer", a(2, later), b(1, later), {}, true, false},
    };
    cases[0].findings = {{cases[0].allowRule, F::Contradiction{cases[0].blockRule}}};
    cases[1].findings = {{cases[1].allowRule, F::Contradiction{cases[1].blockRule}}};
    cases[2].findings = {{cases[2].allowRule, F::Contradiction{cases[2].blockRule}}};
    cases[3].findings = {{cases[3].allowRule, F::Superseded{cases[3].blockRule}}};
    cases[4].findings = {{cases[4].blockRule, F::Superseded{cases[4].allowRule}}};
    cases[5].findings = {{cases[5].allowRule, F::Contradiction{cases[5].blockRule}}};
    // cases[6], a temporary block newer than a permanent allow, keeps its empty findings: both
    // rules stay and nothing is reported.
    cases[7].findings = {{cases[7].blockRule, F::Superseded{cases[7].allowRule}}};
    for (const auto& c : cases) {
        const auto report = analyze({c.allowRule, c.blockRule});
        EXPECT_EQ(report.findings, c.findings) << c.name;
        std::vector<Rule> stays;
        if (c.allowStays) stays.push_back(c.allowRule);
        if (c.blockStays) stays.push_back(c.blockRule);
        EXPECT_EQ(report.rules, stays) << c.name;
    }
}

TEST(RuleAnalyzer, GroupFindingsComeInMatcherOrderAfterInvalidOnes) {
    const Rule allowX = allow({.domain = "x.example"});
    const Rule blockX = block({.domain = "x.example"});
    const Rule blockY = block({.domain = "y.example"});
    const Rule bare = block({});
    // Invalid findings come first, then each condition group in matcher order, x before y. Within
    // the x group, Duplicate comes before Contradiction. The kept rules are the first copy of each
    // in input order, followed by the invalid rule.
    const auto report = analyze({allowX, blockY, allowX, blockX, blockX, blockY, bare});
    EXPECT_EQ(report.findings, (std::vector<F>{{bare, F::Invalid{}},
                                               {blockX, F::Duplicate{}},
                                               {allowX, F::Duplicate{}},
                                               {allowX, F::Contradiction{blockX}},
                                               {blockY, F::Duplicate{}}}));
    EXPECT_EQ(report.rules, (std::vector<Rule>{allowX, blockY, blockX, bare}));
}

TEST(RuleAnalyzer, PolicyThatLocksUserRulesOverrulesEveryKeptRuleOnce) {
    OrganizationPolicy noUserRules;
    noUserRules.allowUserRules = false;
    OrganizationPolicy everything;
    everything.blockEverything = true;
    everything.blockedDomains = {"example.com"};

    const Rule wide = allow({.app = appA});
    const Rule narrow = allow({.app = appA, .domain = "example.com", .ports = {{1, 2}}});
    const Rule bare = allow({});
    const Rule blockWide = block({.app = appA, .created = 1});
    const Rule allowWide = allow({.app = appA, .created = 2});
    // Both policies must give the same result. wide and blockWide share a condition but only
    // blockWide has a creation date, so they contradict. The expected list has no pairwise
    // findings, only the group findings followed by one OverruledByOrganization finding for each
    // kept valid rule in rule order.
    for (const auto& policy : {noUserRules, everything}) {
        const auto report = analyze({bare, wide, narrow, narrow, blockWide}, policy);
        EXPECT_EQ(report.findings, (std::vector<F>{{bare, F::Invalid{}},
                                                   {wide, F::Contradiction{blockWide}},
                                                   {narrow, F::Duplicate{}},
                                                   {wide, F::OverruledByOrganization{}},
                                                   {narrow, F::OverruledByOrganization{}},
                                                   {blockWide, F::OverruledByOrganization{}}}));
        // The superseded block is removed first, so only the allow that stays is overruled.
        const auto superseded = analyze({blockWide, allowWide}, policy);
        EXPECT_EQ(superseded.findings, (std::vector<F>{{blockWide, F::Superseded{allowWide}},
                                                       {allowWide, F::OverruledByOrganization{}}}));
    }
}

TEST(RuleAnalyzer, PolicyDomainsOverruleOpposingRulesAtAndBelowThem) {
    OrganizationPolicy policy;
    // A policy read from JSON is taken as it stands, capitals included.
    policy.blockedDomains = {"other.example", "Blocked.EXAMPLE"};
    policy.allowedDomains = {"allowed.example"};
    struct Case {
        Rule rule;
        bool overruled;
    };
    // The comparison ignores letter case. A domain below a blocked domain is overruled, but the
    // parent and a name that merely ends the same way without a dot are not. A block on a blocked
    // domain agrees with the policy, while a block under an allowed domain is overruled. Network
    // rules are not checked against the domain lists.
    const Case cases[] = {
        {allow({.domain = "blocked.example"}), true},
        {allow({.domain = "www.blocked.example"}), true},
        {allow({.app = appA, .domain = "deep.www.blocked.example"}), true},
        {allow({.domain = "example"}), false},           // the parent
        {allow({.domain = "xblocked.example"}), false},  // same ending, no dot
        {block({.domain = "blocked.example"}), false},
        {block({.domain = "cdn.allowed.example"}), true},
        {allow({.domain = "cdn.allowed.example"}), false},
        {allow({.network = "10.0.0.0/8"}), false},
    };
    for (const auto& c : cases) {
        const auto report = analyze({c.rule}, policy);
        const std::vector<F> expected =
            c.overruled ? std::vector<F>{{c.rule, F::OverruledByOrganization{}}} : std::vector<F>{};
        EXPECT_EQ(report.findings, expected) << test::describe(c.rule);
    }
}

TEST(RuleAnalyzer, AppChecksForProtectedAndOrganizationBlockedApps) {
    const AppIdentity resolver(AppIdentity::Signer::apple(), "com.apple.mDNSResponder");
    const AppIdentitySet protectedApps = {resolver};
    OrganizationPolicy policy;
    policy.blockedApps = {"com.example.a"};
    policy.blockedDomains = {"example.com"};

    const Rule blockResolver = block({.app = resolver, .domain = "dns.example"});
    const Rule allowResolver = allow({.app = resolver, .domain = "time.example"});
    const Rule allowA = allow({.app = appA, .domain = "www.example.com"});  // app and domain both overruled
    const Rule allowOtherCase = allow({.app = teamApp("TEAM1", "com.example.A"), .domain = "x.example"});
    const Rule blockA = block({.app = appA, .domain = "y.example"});
    const auto report =
        analyze({blockResolver, allowResolver, allowA, allowOtherCase, blockA}, policy, protectedApps);
    // Blocking a protected app is reported, but allowing it is not. allowA is overruled twice,
    // once for its app and once for its domain. The blocked app list matches bundle IDs with case
    // sensitivity, so com.example.A is untouched, and blockA agrees with the policy.
    EXPECT_EQ(report.findings, (std::vector<F>{{blockResolver, F::ProtectedApp{}},
                                               {allowA, F::OverruledByOrganization{}},
                                               {allowA, F::OverruledByOrganization{}}}));
    // Without a policy only the protected app is reported.
    EXPECT_EQ(analyze({blockResolver, allowA}, std::nullopt, protectedApps).findings,
              (std::vector<F>{{blockResolver, F::ProtectedApp{}}}));
}

TEST(RuleAnalyzer, ConditionalRulesBeyondSixtyFourAreNotApplied) {
    std::vector<Rule> rules;
    // Interleave rules that count (ports, networks) with ones that do not (domain only, app only).
    for (uint16_t i = 0; i < 70; ++i) {
        if (i % 2 == 0) {
            rules.push_back(block({.app = teamApp("T", test::numbered("app", i)), .ports = {{i, i}}}));
        } else {
            rules.push_back(block({.network = test::numbered("10.0.", i, ".0/24")}));
        }
        rules.push_back(block({.domain = test::numbered("d", i, ".example")}));
        rules.push_back(block({.app = teamApp("T", test::numbered("plain", i))}));
    }
    const auto report = analyze(rules);
    std::vector<F> expected;
    // The counted rule of round i sits at index i * 3, so rounds 64 to 69, from rules[192] on, are
    // not applied.
    for (size_t i = 64; i < 70; ++i) expected.push_back({rules[i * 3], F::NotApplied{}});
    EXPECT_EQ(report.findings, expected);
}

TEST(RuleAnalyzer, PairwisePassesRunUpToFifteenHundredKeptRules) {
    // A wide allow for the app covers each narrower one: all but the first are redundant.
    const auto build = [](size_t count) {
        std::vector<Rule> rules = {allow({.app = appA})};
        for (size_t i = 1; i < count; ++i)
            rules.push_back(allow({.app = appA, .domain = test::numbered("d", i, ".example")}));
        return rules;
    };
    const auto countRedundant = [](const RuleReport& report) {
        return std::count_if(report.findings.begin(), report.findings.end(),
                             [](const F& f) { return std::holds_alternative<F::Redundant>(f.kind); });
    };
    // One wide allow plus 1499 narrower ones fill the limit exactly, and each narrow rule is
    // redundant against the wide one.
    auto rules = build(RuleAnalyzer::maxPairwiseRules);
    EXPECT_EQ(countRedundant(analyze(rules)), 1499);
    // Duplicates removed by the group pass do not count toward the limit.
    rules.push_back(rules[1]);
    EXPECT_EQ(countRedundant(analyze(rules)), 1499);
    rules = build(RuleAnalyzer::maxPairwiseRules + 1);
    // One kept rule over the limit skips the pairwise passes entirely, so no Redundant finding
    // appears.
    EXPECT_EQ(countRedundant(analyze(rules)), 0);
}

TEST(RuleReport, FindingForARulePrefersWhatNeedsAttention) {
    std::vector<Rule> rules = {allow({.app = appA}), allow({.app = appA}),
                               allow({.app = appA, .domain = "example.com"})};
    // These 64 port rules use up the conditional limit, so the port rule added after them is not
    // applied.
    for (uint16_t i = 0; i < 64; ++i) rules.push_back(block({.app = appB, .ports = {{i, i}}}));
    const Rule lateNarrow = allow({.app = appA, .ports = {{443, 443}}});
    rules.push_back(lateNarrow);
    const auto report = analyze(rules);

    EXPECT_EQ(report.finding(rules[1]),
              F(rules[1], F::Duplicate{}));  // also redundant-free: duplicates leave
    // A finding that needs no attention is still returned when it is the rule's only one.
    EXPECT_EQ(report.finding(rules[2]), F(rules[2], F::Redundant{rules[0]}));
    // notApplied and redundant: the one needing attention.
    EXPECT_EQ(report.finding(lateNarrow), F(lateNarrow, F::NotApplied{}));
    // Only lateNarrow's finding needs attention. Duplicate and Redundant findings do not.
    EXPECT_EQ(report.needingAttention(), std::vector<F>{F(lateNarrow, F::NotApplied{})});
    // A rule absent from the report has no finding.
    EXPECT_EQ(report.finding(block({.domain = "unrelated.example"})), std::nullopt);

    // Exception and limited on one allow rule: the exception is shown.
    const Rule wideBlock = block({.domain = "example.com"});
    const Rule narrowAllow = allow({.app = appA, .domain = "www.example.com", .ports = {{1, 1000}}});
    const Rule partBlock = block({.app = appA, .ports = {{500, 2000}}});
    const auto both = analyze({wideBlock, narrowAllow, partBlock});
    EXPECT_EQ(both.findings, (std::vector<F>{{narrowAllow, F::Exception{wideBlock}},
                                             {narrowAllow, F::Limited{{partBlock}}}}));
    // When an allow has both an Exception and a Limited finding, finding returns the Exception.
    EXPECT_EQ(both.finding(narrowAllow), F(narrowAllow, F::Exception{wideBlock}));
}

TEST(RuleFinding, NeedsAttentionForFiveKinds) {
    const Rule r = block({.domain = "example.com"});
    // Contradiction, Invalid, OverruledByOrganization, ProtectedApp and NotApplied need attention.
    // The other kinds are informational.
    const std::pair<F::Kind, bool> kinds[] = {
        {F::Superseded{r}, false},   {F::Exception{r}, false},
        {F::Limited{{r}}, false},    {F::Redundant{r}, false},
        {F::Contradiction{r}, true}, {F::Duplicate{}, false},
        {F::Invalid{}, true},        {F::OverruledByOrganization{}, true},
        {F::ProtectedApp{}, true},   {F::NotApplied{}, true},
    };
    for (const auto& [kind, attention] : kinds) {
        // The variant index identifies which kind failed.
        EXPECT_EQ(F(r, kind).needsAttention(), attention) << kind.index();
    }
}

}  // namespace
}  // namespace tovrin
