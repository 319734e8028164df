/*
 * Tests how RuleSnapshot compiles rules, list switches and an organization policy, inspecting its
 * tables through RuleSnapshotPeer and checking the effect with decide. Rules land in app, signer
 * and every-app buckets or in conditional entries, which are capped at
 * RuleSnapshot::maxConditionalRules in rule order with duplicates collapsed. List switches become
 * bit masks indexed by the position of each installed list. The policy compiles into its own
 * domain trie, blocked-app set and list mask, and it is merged with the user's rule set to choose
 * the mode.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TovrinCore/policy/RuleSnapshot.h"
#include "tests/policy/RuleSnapshotPeer.h"
#include "tests/policy/SnapshotFixtures.h"

namespace tovrin {
namespace {

using namespace test;
using Kind = Decision::Reason::Kind;
constexpr auto allow = RuleAction::allow;
constexpr auto block = RuleAction::block;

const AppIdentity mail = teamApp("com.example.mail");
const AppIdentity chat = teamApp("com.example.chat");

// Compiles the rules alone, with no lists and no policy.
RuleSnapshot compileRules(const std::vector<RuleSpec>& specs) {
    return RuleSnapshot(rules(specs), {}, {}, {}, false, false);
}

// Prepends numbered labels to example, so domainOfLabels(3) gives a2.a1.example.
std::string domainOfLabels(int labels) {
    std::string name = "example";
    for (int i = 1; i < labels; ++i) name = "a" + std::to_string(i) + "." + name;
    return name;
}

TEST(RuleSnapshotCompile, KeepsTheFirst64ConditionalsInRuleOrder) {
    std::vector<RuleSpec> specs;
    for (uint16_t port = 1; port <= 70; ++port) {
        // The first 64 are allows, so the blocks after them must not take a slot either.
        specs.push_back({.action = port <= 64 ? allow : block, .app = mail, .ports = std::pair{port, port}});
    }
    const auto snapshot = compileRules(specs);
    const RuleSnapshotPeer compiled(snapshot);
    ASSERT_EQ(compiled.conditionals().size(), RuleSnapshot::maxConditionalRules);
    // The last slot holds the port-64 rule, and all six blocks for ports 65 to 70 are dropped.
    EXPECT_EQ(compiled.conditionals().back().matcher.ports, PortRange(64));
    // Port 65 falls through to the default, while port 64 meets its kept allow rule.
    EXPECT_EQ(snapshot.decide(mail, "example.com", std::nullopt, 65), allowed(Kind::defaultAllow));
    EXPECT_EQ(snapshot.decide(mail, "example.com", std::nullopt, 64), allowed(Kind::domainRule));
}

TEST(RuleSnapshotCompile, DuplicateConditionalsTakeNoSlot) {
    // 70 copies of one conditional would otherwise fill every slot and silently drop the last,
    // different rule.
    std::vector<RuleSpec> specs(70, RuleSpec{.action = block, .app = mail, .network = "10.0.0.0/8"});
    specs.push_back({.action = block, .app = chat, .ports = std::pair{25, 25}});
    // Same matcher, other action: a different entry, which keeps its slot.
    specs.push_back({.action = allow, .app = mail, .network = "10.0.0.0/8"});
    const auto snapshot = compileRules(specs);
    const RuleSnapshotPeer compiled(snapshot);
    // Three entries remain: the one collapsed network block, the chat port rule and the allow with
    // the same matcher.
    EXPECT_EQ(compiled.conditionals().size(), 3u);
    EXPECT_EQ(snapshot.decide(chat, std::nullopt, std::nullopt, 25), blocked(Kind::appDomainRule));
    // The earlier block wins over the later allow that has the same matcher.
    EXPECT_EQ(snapshot.decide(mail, std::nullopt, IPAddress::fromText("10.9.9.9"), 25),
              blocked(Kind::appDomainRule));
}

TEST(RuleSnapshotCompile, SkipsRulesThatCannotBeCompiled) {
    struct Case {
        std::string name;
        RuleSpec rule;
        bool compiled;
    };
    const std::vector<Case> cases = {
        {"31 labels", {.app = mail, .domain = domainOfLabels(31)}, true},
        {"32 labels", {.app = mail, .domain = domainOfLabels(32)}, false},
        {"domain written in capitals with a final dot", {.app = mail, .domain = "Example.COM."}, true},
        {"address written as a domain", {.app = mail, .domain = "10.0.0.1"}, false},
        {"no condition at all", {.action = block}, false},
        {"only ports", {.ports = std::pair{25, 25}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto snapshot = compileRules({c.rule});
        const RuleSnapshotPeer compiled(snapshot);
        // A rule counts as compiled if it shows up anywhere: an app bucket, a conditional, or the
        // every-app bucket's everything value or domain trie.
        const bool hasRule = !compiled.apps().empty() || !compiled.conditionals().empty() ||
                             compiled.everyApp().everything != 0 || compiled.everyApp().domains.has_value();
        EXPECT_EQ(hasRule, c.compiled);
    }
}

TEST(RuleSnapshotCompile, AppliesTheRulePrecedencesOfStoredRules) {
    // Stored rules may carry both an app and a signer, or both a domain and a network.
    Rule appAndSigner = RuleSpec{.action = block, .app = mail, .domain = "example.com"}.rule();
    appAndSigner.signer = AppIdentity::Signer::apple();
    Rule domainAndNetwork = RuleSpec{.action = block, .app = chat, .domain = "example.org"}.rule();
    domainAndNetwork.network = IPNetwork::fromText("10.0.0.0/8");
    Rule badDomainAndNetwork = RuleSpec{.action = block, .app = chat, .domain = "bad..name"}.rule();
    badDomainAndNetwork.network = IPNetwork::fromText("11.0.0.0/8");

    RuleSnapshot snapshot({appAndSigner, domainAndNetwork, badDomainAndNetwork}, {}, {}, {}, false, false);
    const RuleSnapshotPeer compiled(snapshot);
    // The app wins over the signer, so no signer bucket is made.
    EXPECT_TRUE(compiled.signers().empty());
    ASSERT_TRUE(compiled.apps().contains(mail));
    ASSERT_TRUE(compiled.apps().at(chat).domains.has_value());
    EXPECT_EQ(compiled.apps().at(chat).domains->matchedBits("example.org"), 2);
    // The domain wins over the network, so no conditional is made.
    EXPECT_TRUE(compiled.conditionals().empty());
    // A rule whose domain fails to compile is skipped whole; its network is not used instead.
    EXPECT_EQ(snapshot.decide(chat, std::nullopt, IPAddress::fromText("11.0.0.1"), 443),
              allowed(Kind::defaultAllow));
}

TEST(RuleSnapshotCompile, AllowAndBlockOfOneDomainShareANode) {
    const auto snapshot = compileRules({{.action = allow, .app = mail, .domain = "example.com"},
                                        {.action = block, .app = mail, .domain = "example.com"},
                                        {.action = allow, .signer = AppIdentity::Signer::apple()}});
    const RuleSnapshotPeer compiled(snapshot);
    const auto& bucket = compiled.apps().at(mail);
    // Allow and block for the same domain land on a single node rather than on two entries.
    EXPECT_EQ(bucket.domains->lookup("example.com"), (DomainTrie::Match{3, 2}));
    EXPECT_EQ(bucket.everything, 0);
    // A signer allow with no domain sets that signer bucket's everything value and leaves the
    // every-app bucket at 0.
    EXPECT_EQ(compiled.signers().at(AppIdentity::Signer::apple()).everything, 1);
    EXPECT_EQ(compiled.everyApp().everything, 0);
}

TEST(RuleSnapshotCompile, ListSwitchesBecomeMasksOverTheCompiledLists) {
    auto lists = std::make_shared<const CompiledBlocklists>(std::vector<Blocklist>{
        {"list-a", {"a.example"}}, {"list-b", {"b.example"}}, {"list-c", {"c.example"}}});
    RuleSet ruleSet({}, false);
    ruleSet.enabledLists = std::vector<std::string>{"list-c", "not-installed", "list-a"};
    ruleSet.appLists =
        std::vector<AppListRule>{AppListRule(mail, "list-b"), AppListRule(chat, "not-installed")};
    RuleSnapshot snapshot(ruleSet, lists, {}, {}, std::nullopt);
    const RuleSnapshotPeer compiled(snapshot);
    // Bits follow each list's installed position, not the order in enabledLists: list-a at bit 0
    // and list-c at bit 2 give 0b101, and the list that is not installed adds nothing.
    EXPECT_EQ(compiled.globalListMask(), 0b101);
    EXPECT_EQ(compiled.apps().at(mail).listMask, 0b010);
    // An app whose list is not installed still gets a bucket, with no bits.
    EXPECT_EQ(compiled.apps().at(chat).listMask, 0);

    // This constructor takes no RuleSet, and its mask covers every list given: three lists give 7.
    RuleSnapshot all({}, {{"x", {}}, {"y", {}}, {"z", {}}}, {}, {}, false, false);
    EXPECT_EQ(RuleSnapshotPeer(all).globalListMask(), 7);
}

TEST(RuleSnapshotCompile, CompilesThePolicy) {
    auto lists = std::make_shared<const CompiledBlocklists>(
        std::vector<Blocklist>{{"pomvel-light", {}}, {"custom-abc", {}}});
    OrganizationPolicy policy;
    policy.blockedDomains = {"both.example", "blocked.example"};
    policy.allowedDomains = {"both.example"};
    policy.blockedApps = {"com.example.chat"};
    policy.requiredBlocklists = {"custom-abc"};
    policy.blockEverything = true;
    policy.allowLocalNetwork = true;
    RuleSnapshot snapshot(RuleSet({}, false), lists, {}, {}, policy);
    const RuleSnapshotPeer compiled(snapshot);
    ASSERT_TRUE(compiled.policyDomains().has_value());
    // A domain both allowed and blocked stores a different value from one that is only blocked,
    // and a subdomain matches its blocked parent.
    EXPECT_EQ(compiled.policyDomains()->lookup("both.example")->value, 1);
    EXPECT_EQ(compiled.policyDomains()->lookup("x.blocked.example")->value, 2);
    EXPECT_TRUE(compiled.policyBlockedApps().contains("com.example.chat"));
    // The required custom-abc is the second installed list, so it sets bit 1.
    EXPECT_EQ(compiled.policyListMask(), 0b10);
    EXPECT_TRUE(compiled.policyBlocksEverything());
    EXPECT_TRUE(compiled.policyOpensLocalNetwork());

    // A policy without domains compiles no trie.
    RuleSnapshot noDomains(RuleSet({}, false), lists, {}, {}, OrganizationPolicy());
    EXPECT_FALSE(RuleSnapshotPeer(noDomains).policyDomains().has_value());
}

TEST(RuleSnapshotCompile, MergesTheRuleSetWithThePolicy) {
    auto lists =
        std::make_shared<const CompiledBlocklists>(std::vector<Blocklist>{{"list-a", {"a.example"}}});
    const auto userRules = [](bool blockNewApps, bool blockEverything) {
        RuleSet ruleSet(rules({{.action = block, .app = mail}}), std::optional(blockNewApps),
                        std::vector<std::string>{"list-a"},
                        std::vector<AppListRule>{AppListRule(chat, "list-a")},
                        std::optional(blockEverything));
        return ruleSet;
    };
    struct Case {
        std::string name;
        RuleSet ruleSet;
        std::optional<OrganizationPolicy> policy;
        bool userRulesCompiled;
        RuleSet::Mode mode;
    };
    OrganizationPolicy locked;
    locked.allowUserRules = false;
    OrganizationPolicy lockedNewApps = locked;
    lockedNewApps.blockNewApps = true;
    OrganizationPolicy everything;
    everything.blockEverything = true;
    OrganizationPolicy newApps;
    newApps.blockNewApps = true;
    // A policy that locks user rules or blocks everything drops the user's rules, lists and mode
    // flags, and the mode then comes from the policy's blockNewApps alone; otherwise the user's
    // blockEverything outranks the policy's blockNewApps.
    const std::vector<Case> cases = {
        {"no policy", userRules(false, false), std::nullopt, true, RuleSet::Mode::allow},
        {"user rules locked out", userRules(false, true), locked, false, RuleSet::Mode::allow},
        {"locked out, policy blocks new apps", userRules(false, true), lockedNewApps, false,
         RuleSet::Mode::blockNewApps},
        {"policy blocks everything", userRules(true, true), everything, false, RuleSet::Mode::allow},
        {"policy blocks new apps", userRules(false, false), newApps, true, RuleSet::Mode::blockNewApps},
        {"user blocks everything and new apps", userRules(true, true), newApps, true,
         RuleSet::Mode::blockEverything},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RuleSnapshot snapshot(c.ruleSet, lists, {}, {}, c.policy);
        const RuleSnapshotPeer compiled(snapshot);
        EXPECT_EQ(!compiled.apps().empty(), c.userRulesCompiled);
        EXPECT_EQ(compiled.globalListMask() != 0, c.userRulesCompiled);
        EXPECT_EQ(compiled.mode(), c.mode);
    }
    // With the user's flags absent, the policy's blockNewApps sets the mode.
    RuleSnapshot absentFlags(RuleSet(rules({}), std::nullopt, std::nullopt, std::nullopt, std::nullopt),
                             lists, {}, {}, newApps);
    EXPECT_EQ(RuleSnapshotPeer(absentFlags).mode(), RuleSet::Mode::blockNewApps);
}

TEST(RuleSnapshotCompile, EmptySnapshot) {
    // The shared empty snapshot compiles to allow mode with no buckets, conditionals, list bits or
    // policy trie.
    const RuleSnapshot& snapshot = *RuleSnapshot::empty();
    const RuleSnapshotPeer compiled(snapshot);
    EXPECT_TRUE(compiled.apps().empty());
    EXPECT_TRUE(compiled.signers().empty());
    EXPECT_TRUE(compiled.conditionals().empty());
    EXPECT_EQ(compiled.globalListMask(), 0);
    EXPECT_EQ(compiled.mode(), RuleSet::Mode::allow);
    EXPECT_FALSE(compiled.policyDomains().has_value());
    EXPECT_EQ(snapshot.memoryFootprint(), 16);
}

}  // namespace
}  // namespace tovrin
