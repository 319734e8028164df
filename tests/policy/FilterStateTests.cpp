/*
 * Tests FilterState against a Harness whose save hook records each RuleSet it is handed and
 * answers with a settable result. The tests drive setRules, setPolicy, setLists and removeExpired,
 * then check the revision, the saved sets and the decisions of whichever snapshot is loaded. A
 * rules write checks the optional expected revision before it saves, and it publishes nothing
 * unless the hook succeeds. Expired rules are dropped both at construction and on a write. The
 * hook must never write back into the state, and debug builds abort if it does.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TovrinCore/policy/FilterState.h"
#include "tests/policy/RuleSnapshotPeer.h"
#include "tests/policy/SnapshotFixtures.h"

namespace tovrin {
namespace {

using namespace test;
using Kind = Decision::Reason::Kind;
constexpr auto allow = RuleAction::allow;
constexpr auto block = RuleAction::block;
// A fixed clock shared by construction, writes and expiry checks, so each rule's expiry is placed
// relative to it, as in now - 1 or now + 60.
constexpr Date now = 800'000'000;

const AppIdentity mail = teamApp("com.example.mail");

// A state whose save hook records what it was given and answers as told.
struct Harness {
    // Every RuleSet the hook was handed, in call order, including those whose save then reported
    // failure.
    std::vector<RuleSet> saved;
    // Read on each hook call, so a test can flip it between writes to make only the next save
    // fail.
    bool saveSucceeds = true;
    std::unique_ptr<FilterState> state;

    explicit Harness(RuleSet stored = RuleSet({}, false)) {
        // The hook captures this, so the Harness must stay at one address for as long as state
        // lives.
        state = std::make_unique<FilterState>(std::move(stored), AppIdentitySet{}, AppIdentitySet{}, now,
                                              [this](const RuleSet& ruleSet) {
                                                  saved.push_back(ruleSet);
                                                  return saveSucceeds;
                                              });
    }
    uint64_t revision() const { return state->versioned().load()->revision; }
    Decision decideMail(std::string host) const {
        // Decides for the mail app on port 443 with no address, against whichever rule snapshot is
        // loaded at the moment of the call.
        return state->rules().load()->decide(mail, host, std::nullopt, 443);
    }
};

RuleSet blockMailOn(std::string domain, std::optional<Date> expires = std::nullopt) {
    return RuleSet(rules({{.action = block, .app = mail, .domain = std::move(domain), .expires = expires}}),
                   false);
}

TEST(FilterState, ConstructionDropsExpiredRulesWithoutSaving) {
    RuleSet stored(rules({{.action = block, .app = mail, .domain = "old.example", .expires = now - 1},
                          {.action = block, .app = mail, .domain = "new.example", .expires = now + 60}}),
                   false);
    Harness harness(stored);
    EXPECT_TRUE(harness.saved.empty());
    ASSERT_EQ(harness.state->ruleSet().rules.size(), 1u);
    EXPECT_EQ(harness.state->ruleSet().rules[0].domain, "new.example");
    // The starting revision is only bounded, at least 1 and below 2^63, so later tests read it
    // rather than assume a value.
    EXPECT_GE(harness.revision(), 1u);
    EXPECT_LT(harness.revision(), uint64_t{1} << 63);
    EXPECT_EQ(harness.decideMail("old.example"), allowed(Kind::defaultAllow));
    EXPECT_EQ(harness.decideMail("new.example"), blocked(Kind::appDomainRule));
    EXPECT_FALSE(harness.state->policy().load()->has_value());
    EXPECT_TRUE(harness.state->lists().load()->ids().empty());
}

TEST(FilterState, SetRulesChecksTheRevision) {
    Harness harness;
    const uint64_t start = harness.revision();
    // A matching expected revision saves, the result carries the new revision start + 1, and the
    // new rule is live at once.
    EXPECT_EQ(harness.state->setRules(blockMailOn("a.example"), start, now),
              FilterState::SetResult::saved(start + 1));
    EXPECT_EQ(harness.decideMail("a.example"), blocked(Kind::appDomainRule));
    // The same, now stale, revision.
    EXPECT_EQ(harness.state->setRules(blockMailOn("b.example"), start, now),
              FilterState::SetResult::conflict());
    // The stale write was refused before the hook ran, so only the first write reached it.
    EXPECT_EQ(harness.saved.size(), 1u);
    EXPECT_EQ(harness.decideMail("b.example"), allowed(Kind::defaultAllow));
    // No expected revision: no check.
    EXPECT_EQ(harness.state->setRules(blockMailOn("b.example"), std::nullopt, now),
              FilterState::SetResult::saved(start + 2));
    EXPECT_EQ(harness.decideMail("b.example"), blocked(Kind::appDomainRule));
}

TEST(FilterState, SetRulesThatDoNotSaveChangeNothing) {
    Harness harness;
    harness.saveSucceeds = false;
    const uint64_t start = harness.revision();
    const auto before = harness.state->rules().load();
    EXPECT_EQ(harness.state->setRules(blockMailOn("a.example"), start, now),
              FilterState::SetResult::notSaved());
    // The hook did run once; only its false answer left the rule set, the revision and the
    // published snapshot object unchanged.
    EXPECT_EQ(harness.saved.size(), 1u);
    EXPECT_EQ(harness.revision(), start);
    EXPECT_TRUE(harness.state->ruleSet().rules.empty());
    EXPECT_EQ(harness.state->rules().load(), before);
}

TEST(FilterState, SetRulesSavesTheSetWithoutExpiredRules) {
    Harness harness;
    // The first rule expires exactly at now and already counts as expired; the second has no
    // expiry and is kept.
    RuleSet ruleSet(rules({{.action = block, .app = mail, .domain = "gone.example", .expires = now},
                           {.action = block, .app = mail, .domain = "kept.example"}}),
                    false);
    ASSERT_EQ(harness.state->setRules(ruleSet, std::nullopt, now).kind, FilterState::SetResult::Kind::saved);
    ASSERT_EQ(harness.saved.size(), 1u);
    EXPECT_EQ(harness.saved[0].rules.size(), 1u);
    EXPECT_EQ(harness.state->ruleSet(), harness.saved[0]);
}

TEST(FilterState, PolicyThatLocksUserRulesRefusesRuleWrites) {
    for (const bool blockEverything : {false, true}) {
        SCOPED_TRACE(blockEverything ? "block everything" : "user rules not allowed");
        Harness harness;
        OrganizationPolicy policy;
        policy.blockEverything = blockEverything;
        policy.allowUserRules = blockEverything;  // blocking everything locks them even when allowed
        EXPECT_TRUE(harness.state->setPolicy(policy));
        EXPECT_TRUE(harness.state->userRulesAreLocked());
        const uint64_t start = harness.revision();
        EXPECT_EQ(harness.state->setRules(blockMailOn("a.example"), start, now),
                  FilterState::SetResult::notSaved());
        // Refused before the hook: nothing is handed to it and the revision does not move.
        EXPECT_TRUE(harness.saved.empty());
        EXPECT_EQ(harness.revision(), start);
    }
}

TEST(FilterState, RemoveExpired) {
    Harness harness;
    ASSERT_EQ(harness.state->setRules(blockMailOn("a.example", now + 10), std::nullopt, now).kind,
              FilterState::SetResult::Kind::saved);
    const uint64_t start = harness.revision();
    // At now + 5 the rule is still live, so there is nothing to remove: false, and no save.
    EXPECT_FALSE(harness.state->removeExpired(now + 5));
    EXPECT_EQ(harness.saved.size(), 1u);

    // Even while the policy locks the user's rules out.
    OrganizationPolicy locked;
    locked.allowUserRules = false;
    harness.state->setPolicy(locked);
    harness.saveSucceeds = false;
    // At now + 10 the rule has expired, but with the save failing the call reports false and
    // leaves the rules and the revision as they were.
    EXPECT_FALSE(harness.state->removeExpired(now + 10));
    EXPECT_EQ(harness.revision(), start);
    EXPECT_EQ(harness.state->ruleSet().rules.size(), 1u);
    harness.saveSucceeds = true;
    // Once the save succeeds, the expired rule goes, the revision rises by one and the hook
    // receives the empty set, even though the policy still locks user rules.
    EXPECT_TRUE(harness.state->removeExpired(now + 10));
    EXPECT_EQ(harness.revision(), start + 1);
    EXPECT_TRUE(harness.state->ruleSet().rules.empty());
    EXPECT_TRUE(harness.saved.back().rules.empty());
}

TEST(FilterState, SetPolicyRebuildsOnlyOnChange) {
    Harness harness;
    const auto initial = harness.state->rules().load();
    // Clearing a policy that was never set is no change: false, and the same snapshot object stays
    // published.
    EXPECT_FALSE(harness.state->setPolicy(std::nullopt));
    EXPECT_EQ(harness.state->rules().load(), initial);

    OrganizationPolicy policy;
    policy.blockedDomains = {"example.com"};
    EXPECT_TRUE(harness.state->setPolicy(policy));
    EXPECT_EQ(harness.decideMail("www.example.com"), blocked(Kind::organization));
    const auto withPolicy = harness.state->rules().load();
    EXPECT_FALSE(harness.state->setPolicy(policy));
    EXPECT_EQ(harness.state->rules().load(), withPolicy);
    EXPECT_FALSE(harness.state->userRulesAreLocked());

    EXPECT_TRUE(harness.state->setPolicy(std::nullopt));
    EXPECT_EQ(harness.decideMail("www.example.com"), allowed(Kind::defaultAllow));
}

TEST(FilterState, SetListsAlwaysRebuildsAndRuleWritesShareTheLists) {
    Harness harness(
        RuleSet(rules({}), std::nullopt, std::vector<std::string>{"list-a"}, std::nullopt, std::nullopt));
    const auto lists = CompiledBlocklists(std::vector<Blocklist>{{"list-a", {"ads.example"}}});
    harness.state->setLists(lists);
    const auto first = harness.state->rules().load();
    EXPECT_EQ(harness.decideMail("x.ads.example"), blockedByList("list-a"));
    harness.state->setLists(lists);
    // Equal lists installed a second time still publish a fresh snapshot object.
    EXPECT_NE(harness.state->rules().load(), first);
    const uint64_t revision = harness.revision();

    // A rules write compiles a new snapshot around the very same lists and trie.
    const auto installed = harness.state->lists().load();
    RuleSet ruleSet = harness.state->ruleSet();
    ruleSet.rules = rules({{.action = allow, .app = mail, .domain = "ads.example"}});
    ASSERT_EQ(harness.state->setRules(ruleSet, revision, now), FilterState::SetResult::saved(revision + 1));
    const auto after = harness.state->rules().load();
    // Compared by address: the snapshot built for the rules write points at the exact lists object
    // the state holds, and at that object's trie.
    EXPECT_EQ(&RuleSnapshotPeer(*after).lists(), installed.get());
    EXPECT_EQ(&RuleSnapshotPeer(*after).lists().trie(), &installed->trie());
    // The user's allow rule for mail on ads.example overrides the list's block of its subdomain.
    EXPECT_EQ(harness.decideMail("x.ads.example"), allowed(Kind::appDomainRule));
    // List writes leave the revision alone.
    EXPECT_EQ(harness.revision(), revision + 1);
}

TEST(FilterStateDeathTest, SaveHookThatWritesBackFailsLoudly) {
#ifdef NDEBUG
    GTEST_SKIP() << "checked in debug builds only";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            FilterState* self = nullptr;
            FilterState state(RuleSet({}, false), {}, {}, now, [&self](const RuleSet&) {
                // Calling setLists from inside the hook is the write-back that the debug check
                // aborts on.
                self->setLists(CompiledBlocklists());
                return true;
            });
            self = &state;
            state.setRules(RuleSet({}, false), std::nullopt, now);
        },
        "save hook must not write the state");
#endif
}

}  // namespace
}  // namespace tovrin
