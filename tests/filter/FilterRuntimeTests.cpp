/*
 * Tests the filter runtime's start-up, its traffic history and its timed work, driven by a manual
 * scheduler and a manual clock. The fixture's failing file system and a held database lock make
 * storage fail on demand. Each test reads the result through the state and traffic revisions, the
 * log lines and the rules the runtime publishes. Traffic events are queued by yield and applied
 * only when the scheduler runs the consumer, and the flushes and expired-rule checks run as the
 * scheduler advances. Rules, policies and pauses are changed directly on the runtime.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/filter/RuntimeFixture.h"
#include "tests/traffic/DatabaseLock.h"
#include "tests/traffic/FlowEvents.h"
#include "tests/traffic/SQLiteShell.h"

namespace tovrin {
namespace {

using Kind = FilterState::SetResult::Kind;

class FilterRuntimeTest : public RuntimeFixture {
  protected:
    // A rules file written by hand, as an earlier run would have left it.
    void storeRules(const std::string& ruleSetJSON) {
        // Wraps the rule set in the stored file's envelope with version 1, so that makeRuntime
        // finds it in rules.json under the storage root.
        put(root / "rules.json", R"({"version":1,"rules":)" + ruleSetJSON + "}");
    }
    RuleAction actionFor(const AppIdentity& app) {
        // Decides for a fixed domain and port, so only the app changes the outcome.
        return runtime->state().rules().load()->decide(app, "example.com", std::nullopt, 443).action;
    }
    // The hosts of the records the traffic database holds, sorted.
    std::string storedHosts() {
        // group_concat over the sorted hosts prints one space-separated line, and an empty line
        // when nothing is stored.
        return test::sqliteShell(
            databasePath(), "SELECT group_concat(host, ' ') FROM (SELECT host FROM traffic ORDER BY host);");
    }
};

// Both share one team id and differ only in bundle identifier: the companion app and the filter
// itself.
const AppIdentity companionApp(AppIdentity::Signer::team("TEAM000001"), "org.tovrin.app");
const AppIdentity filterItself(AppIdentity::Signer::team("TEAM000001"), "org.tovrin.filter");

TEST_F(FilterRuntimeTest, OwnAppsAreThoseTheBundleNamesUnderItsTeam) {
    struct Case {
        const char* name;
        nlohmann::json bundle;
        RuleAction companion;
        RuleAction filter;
    };
    // The companion is allowed only when the team is a non-empty string and TovrinAppBundleID is
    // present; a team of another JSON type counts as no team.
    const std::vector<Case> cases = {
        {"all keys",
         {{"CFBundleIdentifier", "org.tovrin.filter"},
          {"TovrinTeamID", "TEAM000001"},
          {"TovrinAppBundleID", "org.tovrin.app"}},
         RuleAction::allow,
         RuleAction::allow},
        {"no team",
         {{"CFBundleIdentifier", "org.tovrin.filter"}, {"TovrinAppBundleID", "org.tovrin.app"}},
         RuleAction::block,
         RuleAction::block},
        {"empty team",
         {{"TovrinTeamID", ""}, {"TovrinAppBundleID", "org.tovrin.app"}},
         RuleAction::block,
         RuleAction::block},
        {"no companion app",
         {{"CFBundleIdentifier", "org.tovrin.filter"}, {"TovrinTeamID", "TEAM000001"}},
         RuleAction::block,
         RuleAction::allow},
        {"team of the wrong type",
         {{"TovrinTeamID", 7}, {"TovrinAppBundleID", "org.tovrin.app"}},
         RuleAction::block,
         RuleAction::block},
        {"no keys at all", nlohmann::json::object(), RuleAction::block, RuleAction::block},
    };
    // blockNewApps blocks any app that no rule names, so only the runtime's own apps come out
    // allowed.
    storeRules(R"({"rules":[],"blockNewApps":true})");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sink.clear();
        // The bundle is set before makeRuntime so that the new runtime is built with this case's
        // keys; the reset at the end drops the runtime before the next case.
        bundle = BundleSettings(c.bundle);
        makeRuntime();
        EXPECT_EQ(actionFor(companionApp), c.companion);
        EXPECT_EQ(actionFor(filterItself), c.filter);
        // The empty stored rule set logs a count of zero in every case.
        EXPECT_EQ(lifecycleLines(), std::vector<std::string>{"loaded 0 rules"});
        runtime.reset();
    }
}

TEST_F(FilterRuntimeTest, CountsTheStoredRulesAsReadAndDropsExpiredOnes) {
    // Three stored rules: b.example's expiry lies before the clock's start and c.example's lies
    // after it.
    storeRules(R"({"rules":[{"domain":"a.example","action":"block"},)"
               R"({"domain":"b.example","action":"block","expires":699999999},)"
               R"({"domain":"c.example","action":"allow","expires":700000100}]})");
    makeRuntime();
    // The log counts the rules as read, three, while only the two unexpired rules are kept, in
    // stored order.
    EXPECT_EQ(lifecycleLines(), std::vector<std::string>{"loaded 3 rules"});
    ASSERT_EQ(runtime->state().ruleSet().rules.size(), 2u);
    EXPECT_EQ(runtime->state().ruleSet().rules[0].domain, "a.example");
    EXPECT_EQ(runtime->state().ruleSet().rules[1].domain, "c.example");
    // The traffic history opened its database file under the storage root.
    EXPECT_TRUE(runtime->traffic().isPersistent());
    EXPECT_TRUE(std::filesystem::exists(databasePath()));
}

TEST_F(FilterRuntimeTest, WithoutAStorageFolderKeepsHistoryInMemoryWithOneErrorLine) {
    // With the state folder impossible to create, the database is never opened.
    files.fail(Operation::createFolder, std::errc::permission_denied);
    makeRuntime();
    EXPECT_EQ(errorLines(), std::vector<std::string>{
                                "traffic database could not be opened, history is kept in memory only: no state folder "
                                "to keep it in"});
    EXPECT_FALSE(runtime->traffic().isPersistent());

    // The filter runs on: events are applied and the flushes succeed without a database.
    const uint64_t before = runtime->trafficRevision().current();
    // One event and one flush interval: the event is applied, and the flush, with nowhere to
    // write, adds no error line.
    runtime->events().yield(test::decided({.flow = 1, .at = 1700000000}));
    scheduler.advance(FilterRuntime::flushInterval);
    EXPECT_EQ(runtime->trafficRevision().current(), before + 1);
    EXPECT_EQ(errorLines().size(), 1u);
}

TEST_F(FilterRuntimeTest, EveryAppliedEventRaisesTheTrafficRevisionByOne) {
    makeRuntime();
    const uint64_t before = runtime->trafficRevision().current();
    // Three events, the last of them for a flow that never started.
    runtime->events().yield(test::decided({.flow = 1, .host = "a.example", .at = 1700000000}));
    runtime->events().yield(test::bytes(1, 10, 20, 1700000001));
    runtime->events().yield(test::bytes(99, 10, 20, 1700000001));  // no such flow: changes nothing
    EXPECT_EQ(scheduler.pendingStarted(), 1u);                     // one consumer pass, however many events
    // Nothing is applied until the scheduler runs the consumer.
    EXPECT_EQ(runtime->trafficRevision().current(), before);
    scheduler.runReady();
    // Each of the three events moves the revision, including the one for the unknown flow.
    EXPECT_EQ(runtime->trafficRevision().current(), before + 3);
    runtime->events().yield(test::decided({.flow = 2, .host = "b.example", .at = 1700000002}));
    scheduler.runReady();
    // A later event starts a new pass and adds one more.
    EXPECT_EQ(runtime->trafficRevision().current(), before + 4);
}

TEST_F(FilterRuntimeTest, ABlockedConsumerLeavesTheNewest8192Events) {
    if (!test::hasSQLiteShell()) GTEST_SKIP() << "needs the sqlite3 shell";
    makeRuntime();
    const uint64_t before = runtime->trafficRevision().current();
    // 10000 decisions, each for its own flow and host hN, all queued before the consumer ever
    // runs.
    for (int i = 0; i < 10000; ++i) {
        runtime->events().yield(test::decided(
            {.flow = static_cast<uint64_t>(i), .host = "h" + std::to_string(i), .at = 1700000000}));
    }
    scheduler.advance(FilterRuntime::flushInterval);
    // Only 8192 events are applied; the oldest 1808, hosts h0 to h1807, were dropped, which the
    // last query checks.
    EXPECT_EQ(runtime->trafficRevision().current(), before + 8192);
    EXPECT_EQ(test::sqliteShell(databasePath(), "SELECT count(*), sum(flows) FROM traffic;"), "8192|8192\n");
    EXPECT_EQ(
        test::sqliteShell(databasePath(),
                          "SELECT count(*) FROM traffic WHERE CAST(substr(host, 2) AS INTEGER) < 1808;"),
        "0\n");
}

TEST_F(FilterRuntimeTest, FlushesEveryTenSecondsAndLogsEachFailedPass) {
    if (!test::hasSQLiteShell()) GTEST_SKIP() << "needs the sqlite3 shell";
    makeRuntime();
    runtime->events().yield(test::decided({.flow = 1, .host = "a.example", .at = 1700000000}));
    // At 9.9 s nothing is written; the flush at 10 s writes the record.
    scheduler.advance(9.9);
    EXPECT_EQ(storedHosts(), "\n");
    scheduler.advance(0.1);
    EXPECT_EQ(storedHosts(), "a.example\n");

    test::DatabaseLock lock(databasePath());
    // With the database locked, 20 s span two flush passes, and each fails and logs one line.
    lock.hold();
    runtime->events().yield(test::decided({.flow = 2, .host = "b.example", .at = 1700000000}));
    scheduler.advance(20);
    EXPECT_EQ(errorLines(), std::vector<std::string>(2, "traffic history could not be written, will retry"));
    lock.release();
    // Once the lock is released, the next flush writes the kept record and logs no further error.
    scheduler.advance(10);
    EXPECT_EQ(storedHosts(), "a.example b.example\n");
    EXPECT_EQ(errorLines().size(), 2u);
}

// A database that cannot be opened at the start (here a folder stands at its path; a full disk
// fails the same way) is tried again at each flush, and what was kept is written once it opens.
TEST_F(FilterRuntimeTest, ADatabaseThatDidNotOpenAtTheStartIsOpenedAtALaterFlush) {
    if (!test::hasSQLiteShell()) GTEST_SKIP() << "needs the sqlite3 shell";
    // A folder at the database path keeps the database from opening.
    std::filesystem::create_directories(databasePath());
    makeRuntime();
    ASSERT_EQ(errorLines().size(), 1u);
    EXPECT_TRUE(errorLines()[0].starts_with("traffic database could not be opened, history is kept in memory until "
                                            "it opens (tried at each write): " + databasePath() + ": "))
        << errorLines()[0];
    runtime->events().yield(test::decided({.flow = 1, .host = "a.example", .at = 1700000000}));
    scheduler.advance(FilterRuntime::flushInterval);
    // The first flush still fails and logs, while the event stays in memory.
    EXPECT_EQ(errorLines().size(), 2u);
    EXPECT_EQ(errorLines().back(), "traffic history could not be written, will retry");

    // With the folder gone, the next flush opens the database, writes the kept record and logs one
    // line and no error.
    std::filesystem::remove(databasePath());
    sink.clear();
    scheduler.advance(FilterRuntime::flushInterval);
    EXPECT_TRUE(runtime->traffic().isPersistent());
    EXPECT_EQ(storedHosts(), "a.example\n");
    EXPECT_EQ(lifecycleLines(),
              std::vector<std::string>{"traffic database opened: the history kept in memory is written to it"});
    EXPECT_EQ(errorLines(), std::vector<std::string>{});
}

TEST_F(FilterRuntimeTest, RemovesExpiredRulesEveryFifteenSecondsFromStart) {
    storeRules(R"({"rules":[{"domain":"a.example","action":"block"},)"
               R"({"domain":"b.example","action":"block","expires":700000001}]})");
    makeRuntime();
    runtime->start();
    // settle lets start's queued work finish before the baseline is taken.
    settle();
    const uint64_t before = stateRevision();
    sink.clear();

    // The rule runs out after one second but stays until the first check, 15 seconds in.
    scheduler.advance(14.9);
    // Before the check at 15 s, both rules remain.
    EXPECT_EQ(runtime->state().ruleSet().rules.size(), 2u);
    scheduler.advance(0.1);
    EXPECT_EQ(runtime->state().ruleSet().rules.size(), 1u);
    // The check removes one rule, bumps the state once and logs the count left.
    EXPECT_EQ(stateRevision(), before + 1);
    EXPECT_EQ(lifecycleLines(), std::vector<std::string>{"temporary rules ran out, now 1"});

    // Nothing more runs out: later checks change nothing and log nothing.
    scheduler.advance(60);
    // The later checks, at 30, 45, 60 and 75 s, find nothing to remove.
    EXPECT_EQ(stateRevision(), before + 1);
    EXPECT_EQ(lifecycleLines().size(), 1u);
}

TEST_F(FilterRuntimeTest, AnExpiredRuleThatCannotBeSavedAwayStaysUntilALaterCheck) {
    storeRules(R"({"rules":[{"domain":"a.example","action":"block","expires":700000001}]})");
    makeRuntime();
    runtime->start();
    settle();
    const uint64_t before = stateRevision();
    // With rules.json unwritable, the checks at 15 and 30 s cannot save the removal, so the rule
    // stays and the revision holds.
    files.fail(Operation::write, std::errc::no_space_on_device, "rules.json");
    scheduler.advance(30);
    EXPECT_EQ(runtime->state().ruleSet().rules.size(), 1u);
    EXPECT_EQ(stateRevision(), before);
    files.heal();
    // After heal, the check at 45 s removes the rule.
    scheduler.advance(15);
    EXPECT_TRUE(runtime->state().ruleSet().rules.empty());
    EXPECT_EQ(stateRevision(), before + 1);
}

TEST_F(FilterRuntimeTest, ReplacesRulesWithARevisionCheck) {
    makeRuntime();
    // revision is the rules' own counter, kept apart from stateRevision.
    const uint64_t revision = runtime->state().versioned().load()->revision;
    const uint64_t before = stateRevision();
    RuleSet rules;
    rules.rules.push_back(Rule(std::nullopt, std::nullopt, "a.example", std::nullopt, std::nullopt,
                               RuleAction::block, std::nullopt, std::nullopt));

    // A stale expected revision is refused as a conflict, with no bump and no log line.
    EXPECT_EQ(runtime->replaceRules(rules, revision - 1).kind, Kind::conflict);
    EXPECT_EQ(stateRevision(), before);
    EXPECT_EQ(lifecycleLines().size(), 1u);  // only the start-up line

    // No expected revision saves at once, and the rules' revision moves by one.
    EXPECT_EQ(runtime->replaceRules(rules, std::nullopt), FilterState::SetResult::saved(revision + 1));
    EXPECT_EQ(stateRevision(), before + 1);
    EXPECT_EQ(lifecycleLines().back(), "rules replaced, now 1");

    // A policy that locks the user's rules refuses them, and so does a failed save.
    OrganizationPolicy locking;
    locking.allowUserRules = false;
    // Applying the policy bumps the state, and locked is taken after that bump.
    runtime->applyPolicy(locking);
    const uint64_t locked = stateRevision();
    EXPECT_EQ(runtime->replaceRules(rules, std::nullopt).kind, Kind::notSaved);
    // Removing the policy bumps once more; the write failure then refuses the replace without a
    // bump.
    runtime->applyPolicy(std::nullopt);
    files.fail(Operation::write, std::errc::no_space_on_device, "rules.json");
    EXPECT_EQ(runtime->replaceRules(rules, std::nullopt).kind, Kind::notSaved);
    EXPECT_EQ(stateRevision(), locked + 1);  // the policy's removal alone
}

TEST_F(FilterRuntimeTest, ApplyingAPolicyBumpsOnceStartsADownloadRunAndLogs) {
    makeRuntime();
    const uint64_t before = stateRevision();
    sink.clear();
    OrganizationPolicy policy = requiring({}, {"https://lists.example/org.txt"});
    policy.organization = "Example";
    policy.blockedDomains = {"a.example", "b.example"};
    // The list address gets a canned 200 reply for the download to find.
    https.answer("https://lists.example/org.txt", HttpsClient::Response{200, "x.example\n"});

    runtime->applyPolicy(policy);
    // The log counts the policy's two blocked domains, not its list.
    EXPECT_EQ(stateRevision(), before + 1);
    EXPECT_EQ(lifecycleLines(), std::vector<std::string>{"organization policy applied, 2 blocked domains"});
    EXPECT_TRUE(https.requests().empty());  // the run is a task of its own
    // settle runs the download task, which requests the policy's address once.
    settle();
    EXPECT_EQ(https.requests(), std::vector<std::string>{"https://lists.example/org.txt"});

    // The same policy again changes nothing at all.
    const uint64_t after = stateRevision();
    sink.clear();
    // Reapplying an equal policy gives no bump, no line and no second request.
    runtime->applyPolicy(policy);
    settle();
    EXPECT_EQ(stateRevision(), after);
    EXPECT_TRUE(lifecycleLines().empty());
    EXPECT_EQ(https.requests().size(), 1u);
}

TEST_F(FilterRuntimeTest, APolicyEndsAPauseUnlessItAllowsPausing) {
    makeRuntime();
    OrganizationPolicy allowing;
    allowing.allowPause = true;
    OrganizationPolicy forbidding;
    forbidding.blockedDomains = {"a.example"};
    const Date now = clock.now();
    struct Case {
        const char* name;
        std::optional<OrganizationPolicy> policy;
        bool pausedAfter;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"allows pausing", allowing, true, "organization policy applied, 0 blocked domains"},
        {"forbids pausing", forbidding, false, "organization policy applied, 1 blocked domains"},
        {"allows pausing again", allowing, true, "organization policy applied, 0 blocked domains"},
        {"removed", std::nullopt, false, "organization policy absent, 0 blocked domains"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts paused for 600 s.
        runtime->pausedUntil().store(now + 600);
        const uint64_t before = stateRevision();
        sink.clear();
        runtime->applyPolicy(c.policy);
        // Only a policy with allowPause keeps the pause; a policy without it, or no policy at all,
        // ends it, and every apply bumps once.
        EXPECT_EQ(runtime->isPaused(now), c.pausedAfter);
        EXPECT_EQ(stateRevision(), before + 1);
        EXPECT_EQ(lifecycleLines(), std::vector<std::string>{c.line});
    }
}

TEST_F(FilterRuntimeTest, APauseLastsWhileItsEndLiesStrictlyAhead) {
    makeRuntime();
    const Date now = clock.now();
    EXPECT_FALSE(runtime->isPaused(now));
    // A pause until now + 1 holds at now but not at now + 1: the end itself lies outside the
    // pause.
    runtime->pausedUntil().store(now + 1);
    EXPECT_TRUE(runtime->isPaused(now));
    EXPECT_FALSE(runtime->isPaused(now + 1));
    EXPECT_FALSE(runtime->isPaused(now + 2));
}

TEST_F(FilterRuntimeTest, AFailedResetIsLoggedAndTheRevisionStillMoves) {
    makeRuntime();
    const uint64_t before = runtime->trafficRevision().current();
    // A reset with the database free succeeds and logs nothing.
    EXPECT_TRUE(runtime->resetTraffic());
    EXPECT_TRUE(errorLines().empty());

    test::DatabaseLock lock(databasePath());
    lock.hold();
    // With the database locked, the reset fails and logs.
    EXPECT_FALSE(runtime->resetTraffic());
    EXPECT_EQ(errorLines(), std::vector<std::string>{"traffic history could not be reset, will retry"});
    // Both resets moved the revision, including the failed one: before + 2.
    EXPECT_EQ(runtime->trafficRevision().current(), before + 2);
}

}  // namespace
}  // namespace tovrin
