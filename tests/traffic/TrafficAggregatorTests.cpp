/*
 * Tests how TrafficAggregator turns flow verdicts and byte reports into pending records keyed by
 * owner, app, host and hour, and how it writes, prunes and forgets them on a real SQLite file.
 * Each case opens an aggregator through persistent() and feeds it events built by the FlowEvents
 * helpers. It then reads private state (pending rows, change-feed epoch and sequence, table sizes)
 * through the peer and reads the stored tables through the sqlite3 shell. The shell also stands in
 * for another writer that inserts rows or settings. A held DatabaseLock makes writes fail, so the
 * cases can check what stays pending when a flush cannot write.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "TovrinCore/traffic/TrafficAggregator.h"
#include "tests/traffic/DatabaseLock.h"
#include "tests/traffic/FlowEvents.h"
#include "tests/traffic/SQLiteShell.h"
#include "tests/traffic/TrafficAggregatorPeer.h"

namespace tovrin {
namespace {

using test::bytes;
using test::decided;
using test::unixDate;
using Peer = test::TrafficAggregatorPeer;
using Row = TrafficStore::Row;

// An exact multiple of 3600, so hour + N stays in the same hour for N below 3600 and hour ± k·3600
// lands on hour starts.
constexpr int64_t hour = 1718881200;  // 2024-06-20 11:00 UTC
// Retention and prune cutoffs are counted in whole days of seconds.
constexpr int64_t day = 86400;
// A date with no hour, used alongside NaN and ±1e300.
constexpr double infinity = std::numeric_limits<double>::infinity();

using test::curl;
using test::mail;
using test::safari;

// A pending or stored row reduced to what a case compares.
struct Counts {
    uint32_t owner;
    // The app's storage key, or empty for a record without an app.
    std::string app;
    std::string host;
    int64_t hour;
    // blocked holds the record's blockedFlows.
    uint64_t bytesIn, bytesOut, flows, blocked;

    // Memberwise equality, so EXPECT_EQ on vectors of Counts compares every field.
    friend bool operator==(const Counts&, const Counts&) = default;
    // Lets gtest print a mismatching Counts as one pipe-separated line.
    friend std::ostream& operator<<(std::ostream& out, const Counts& c) {
        return out << c.owner << "|" << c.app << "|" << c.host << "|" << c.hour << "|" << c.bytesIn << "|"
                   << c.bytesOut << "|" << c.flows << "|" << c.blocked;
    }
};

// Keeps the order of Peer::pending (owner, app key, host, hour), so expected vectors must list
// rows in that order.
std::vector<Counts> pendingCounts(const TrafficAggregator& aggregator) {
    std::vector<Counts> counts;
    for (const Row& row : Peer::pending(aggregator)) {
        const TrafficRecord& r = row.record;
        counts.push_back({row.owner, r.app ? r.app->storageKey() : "", r.host, row.hour, r.bytesIn, r.bytesOut,
                          r.flows, r.blockedFlows});
    }
    return counts;
}

class TrafficAggregatorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::hasSQLiteShell()) GTEST_SKIP() << "the sqlite3 shell is not installed";
    }

    // Replaces any aggregator held in the optional with one on the fixture's file. EXPECT rather
    // than ASSERT lets a case go on, and report more failures, if the file did not open as a
    // database.
    TrafficAggregator& persistent(size_t maxPending = 100, size_t maxOpenFlows = 100) {
        aggregator.emplace(path, maxPending, maxOpenFlows);
        EXPECT_TRUE(aggregator->isPersistent());
        return *aggregator;
    }
    std::string shell(const std::string& sql) { return test::sqliteShell(path, sql); }
    // A stored traffic row of the hour, written by the shell as another writer would.
    void storeRow(int64_t rowHour, const std::string& host) {
        // Inserts a row the way another writer would: owner 0, Safari, one byte each way and one
        // flow, nothing blocked, first and last seen at the hour start, no cause. The column order
        // is the one the flush test selects.
        shell("INSERT INTO traffic VALUES (0, 'apple:com.apple.Safari', '" + host + "', " + std::to_string(rowHour) +
              ", 0, 1, 1, 1, 0, " + std::to_string(rowHour) + ", " + std::to_string(rowHour) + ", 0);");
    }
    // One host per line, ordered by hour and then host; the shell ends each row with a newline.
    std::string storedHosts() { return shell("SELECT host FROM traffic ORDER BY hour, host;"); }

    test::TemporaryDirectory directory;
    std::string path = directory.file("traffic.sqlite");
    // Held in an optional so that SetUp can skip before any database is opened.
    std::optional<TrafficAggregator> aggregator;
};

TEST_F(TrafficAggregatorTest, StartsAFreshFeedWithOrWithoutADatabase) {
    TrafficAggregator& stored = persistent();
    EXPECT_EQ(Peer::sequence(stored), 0u);
    // A fresh feed starts at sequence 0 under a nonzero epoch; the query tests show that a token
    // with epoch 0 always gets a full answer.
    EXPECT_NE(Peer::epoch(stored), 0u);

    // Three aggregators without a database: no path, a path in a missing directory, and a file
    // whose user_version was just set to 99 by the shell.
    TrafficAggregator memory(std::nullopt, 10, 10);
    TrafficAggregator unopenable(directory.file("missing/dir/traffic.sqlite"), 10, 10);
    shell("PRAGMA user_version = 99;");
    TrafficAggregator newer(path, 10, 10);
    for (TrafficAggregator* a : {&memory, &unopenable, &newer}) {
        EXPECT_FALSE(a->isPersistent());
        EXPECT_NE(Peer::epoch(*a), 0u);
        a->apply(decided({.flow = 1, .app = safari, .host = "ads.example.com", .at = hour + 5.0, .blocked = true,
                          .list = "pomvel-light"}));
        // A database that did not open has its open tried again, which fails as a write would.
        EXPECT_EQ(a->flush(unixDate(hour + 10.0)), a == &memory);
        // A failed or memory-only flush leaves the pending record in place, so the verdict still
        // counts.
        EXPECT_EQ(pendingCounts(*a), (std::vector<Counts>{{0, "apple:com.apple.Safari", "ads.example.com", hour, 0, 0, 1, 1}}));
        ASSERT_EQ(a->listBlocks(0, std::nullopt).size(), 1u);
        // Each aggregator numbers its own list blocks from 1.
        EXPECT_EQ(a->listBlocks(0, std::nullopt)[0].sequence, 1);
    }
}

TEST_F(TrafficAggregatorTest, VerdictsCountFlowsBlocksCausesAndSightings) {
    TrafficAggregator& a = persistent();
    const struct {
        double at;
        bool blocked;
        std::optional<BlockCause> cause;
        std::optional<BlockCause> lastBlockCause;  // the record's afterwards
    } steps[] = {
        {hour + 100, false, std::nullopt, std::nullopt},
        {hour + 200, true, BlockCause::blocklist, BlockCause::blocklist},
        {hour + 300, true, std::nullopt, BlockCause::blocklist},  // a block without a cause keeps the last one
        {hour + 50, false, std::nullopt, BlockCause::blocklist},  // earlier than the first sighting
        {hour + 400, true, BlockCause::rule, BlockCause::rule},
        {hour + 500, false, std::nullopt, BlockCause::rule},
    };
    // Each step is a new flow of the same pair, so every verdict adds a flow to one record.
    uint64_t flow = 0;
    for (const auto& step : steps) {
        a.apply(decided({.flow = ++flow, .app = mail, .host = "imap.example.com", .at = step.at,
                         .blocked = step.blocked, .cause = step.cause, .owner = 501}));
        const auto rows = Peer::pending(a);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].record.lastBlockCause, step.lastBlockCause) << step.at;
        // Every verdict raises the sequence by one, so after n steps it equals n.
        EXPECT_EQ(Peer::sequence(a), flow);
    }
    const Row row = Peer::pending(a).at(0);
    EXPECT_EQ(row.owner, 501u);
    EXPECT_EQ(row.hour, hour);
    // Six verdicts, three of them blocks. firstSeen is the earliest time (hour + 50), even though
    // that step came fourth.
    EXPECT_EQ(row.record.flows, 6u);
    EXPECT_EQ(row.record.blockedFlows, 3u);
    EXPECT_EQ(row.record.firstSeen, unixDate(hour + 50));
    EXPECT_EQ(row.record.lastSeen, unixDate(hour + 500));
    // The pair is listed once, with the sequence of its latest change (6).
    EXPECT_EQ(Peer::changed(a), (std::vector<std::tuple<uint32_t, std::string, std::string, uint64_t>>{
                                    {501, "team:ABCDE12345:com.example.mail", "imap.example.com", 6}}));
}

TEST_F(TrafficAggregatorTest, AFullPendingTableFoldsNewHostsIntoOneRecordPerOwnerAppAndHour) {
    // A pending limit of two: a.example and b.example fill the table, and each later new key is
    // folded.
    TrafficAggregator& a = persistent(2);
    a.apply(decided({.flow = 1, .app = safari, .host = "a.example", .at = hour + 1.0}));
    a.apply(decided({.flow = 2, .app = safari, .host = "b.example", .at = hour + 2.0}));
    // New keys past the limit: the overflow host, never an address, one record per owner, app, hour.
    a.apply(decided({.flow = 3, .app = safari, .host = "10.0.0.3", .at = hour + 3.0, .hostIsAddress = true}));
    a.apply(decided({.flow = 4, .app = safari, .host = "c.example", .at = hour + 4.0, .blocked = true}));
    // An existing key is not folded after the limit: a.example ends with two flows.
    a.apply(decided({.flow = 5, .app = safari, .host = "a.example", .at = hour + 5.0}));  // still its own
    a.apply(decided({.flow = 6, .app = mail, .host = "d.example", .at = hour + 6.0}));
    a.apply(decided({.flow = 7, .app = safari, .host = "e.example", .at = hour + 3600.0}));
    a.apply(decided({.flow = 8, .app = safari, .host = "f.example", .at = hour + 7.0, .owner = 501}));
    // The open flow keeps its own host; its bytes, on a new key, go to the overflow record too.
    a.apply(bytes(3, 700, 70, hour + 8.0));

    const std::string s = "apple:com.apple.Safari";
    const std::string overflow(TrafficAggregator::overflowHost);
    EXPECT_EQ(overflow, "\u2026");
    // Six rows with a limit of two. The overflow records number one per owner, app and hour: flows
    // 3 and 4 merge into one, while flow 7 (next hour), flow 6 (mail) and flow 8 (owner 501) each
    // get their own.
    EXPECT_EQ(pendingCounts(a), (std::vector<Counts>{
                                    {0, s, "a.example", hour, 0, 0, 2, 0},
                                    {0, s, "b.example", hour, 0, 0, 1, 0},
                                    {0, s, overflow, hour, 700, 70, 2, 1},
                                    {0, s, overflow, hour + 3600, 0, 0, 1, 0},
                                    {0, "team:ABCDE12345:com.example.mail", overflow, hour, 0, 0, 1, 0},
                                    {501, s, overflow, hour, 0, 0, 1, 0},
                                }));
    for (const Row& row : Peer::pending(a)) EXPECT_FALSE(row.record.hostIsAddress);
    // The change of an overflow record is published under its own pair.
    EXPECT_EQ(std::get<3>(Peer::changed(a).at(2)), 9u);
    EXPECT_EQ(std::get<2>(Peer::changed(a).at(2)), overflow);
}

TEST_F(TrafficAggregatorTest, ByteReportsAddWhatIsNewInTheHourOfTheReport) {
    TrafficAggregator& a = persistent();
    a.apply(decided({.flow = 1, .app = curl, .host = "93.184.216.34", .at = hour + 10.0, .hostIsAddress = true}));
    a.apply(decided({.flow = 3, .app = curl, .host = "blocked.example", .at = hour + 11.0, .blocked = true}));
    const struct {
        FlowEvent event;
        uint64_t sequence;  // afterwards; unchanged means the report changed nothing
    } steps[] = {
        {bytes(1, 100, 50, hour + 20.0), 3},
        {bytes(1, 80, 60, hour + 30.0), 4},              // inbound went back: only the outbound 10 count
        {bytes(1, 80, 60, hour + 40.0), 4},              // nothing new
        {bytes(1, 120, 60, hour + 3605.0), 5},           // the next hour: a record without flows
        {bytes(1, 120, 60, hour + 3606.0, true), 5},     // closing without new bytes
        {bytes(1, 500, 500, hour + 3607.0), 5},          // closed: ignored
        {bytes(2, 500, 500, hour + 3607.0), 5},          // never decided: ignored
        {bytes(3, 500, 500, hour + 3607.0), 5},          // blocked: not tracked
    };
    // Reports carry running totals per flow. Only growth over the last total, per direction, is
    // added to the record of the report's hour. Example: the totals go in 100→80→120 and out
    // 50→60, which adds in 100 + 20 and out 50 + 10.
    for (const auto& step : steps) {
        a.apply(step.event);
        EXPECT_EQ(Peer::sequence(a), step.sequence);
    }
    const std::string c = "path:/usr/bin/curl";
    EXPECT_EQ(pendingCounts(a), (std::vector<Counts>{{0, c, "93.184.216.34", hour, 100, 60, 1, 0},
                                                     {0, c, "93.184.216.34", hour + 3600, 20, 0, 0, 0},
                                                     {0, c, "blocked.example", hour, 0, 0, 1, 1}}));
    // The record opened by a report in a new hour takes the flow's address flag, and the report's
    // time as both first and last sighting.
    const Row later = Peer::pending(a).at(1);
    EXPECT_TRUE(later.record.hostIsAddress);
    EXPECT_EQ(later.record.firstSeen, unixDate(hour + 3605.0));
    EXPECT_EQ(later.record.lastSeen, unixDate(hour + 3605.0));
    // The closing report removed flow 1. Flow 3 was blocked and never entered the table.
    EXPECT_EQ(Peer::sizes(a).open, 0u);
}

TEST_F(TrafficAggregatorTest, AFullOpenFlowTableIsEmptiedBeforeTheNextAllowedFlow) {
    TrafficAggregator& a = persistent(100, 2);
    a.apply(decided({.flow = 1, .app = safari, .host = "a.example", .at = hour + 1.0}));
    a.apply(decided({.flow = 2, .app = safari, .host = "a.example", .at = hour + 2.0}));
    // A blocked verdict does not take a slot in the open-flow table.
    a.apply(decided({.flow = 9, .app = safari, .host = "a.example", .at = hour + 2.0, .blocked = true}));
    EXPECT_EQ(Peer::sizes(a).open, 2u);
    a.apply(decided({.flow = 3, .app = safari, .host = "a.example", .at = hour + 3.0}));
    // With two flows open, a third allowed flow empties the table before it is added, leaving only
    // flow 3.
    EXPECT_EQ(Peer::sizes(a).open, 1u);
    a.apply(bytes(1, 1000, 0, hour + 4.0));  // dropped with the table
    a.apply(bytes(3, 10, 0, hour + 5.0));
    // A second verdict for an open flow starts its counters again.
    a.apply(decided({.flow = 3, .app = safari, .host = "a.example", .at = hour + 6.0}));
    a.apply(bytes(3, 10, 0, hour + 7.0));
    // Five verdicts (flows 1, 2, 9, 3 and 3), one of them blocked. Bytes in are 10 + 10, because
    // the second verdict for flow 3 reset its counters and the second report of 10 counts whole
    // again.
    EXPECT_EQ(pendingCounts(a), (std::vector<Counts>{{0, "apple:com.apple.Safari", "a.example", hour, 20, 0, 5, 1}}));
}

TEST_F(TrafficAggregatorTest, EachAppVersionIsNotedOncePerProcessAndOnlyWithADatabase) {
    TrafficAggregator& a = persistent();
    TrafficAggregator memory(std::nullopt, 100, 100);
    const struct {
        std::optional<AppIdentity> app;
        std::optional<std::string> version;
    } sightings[] = {
        {mail, "1.0"}, {mail, "1.0"}, {mail, std::nullopt}, {mail, ""},  // absent and empty are one key
        {safari, std::nullopt}, {std::nullopt, "2.0"}, {curl, "1.0"}, {mail, "1.1"},
    };
    uint64_t flow = 0;
    for (const auto& s : sightings) {
        // The same sightings go to a database-backed aggregator and a memory-only one, with a new
        // flow id each.
        for (TrafficAggregator* target : {&a, &memory})
            target->apply(decided({.flow = ++flow, .app = s.app, .at = hour + 1.0, .version = s.version}));
    }
    // Five notes in order of first sighting. The repeated "1.0" and the empty version add nothing,
    // and the sighting without an app is not noted.
    EXPECT_EQ(Peer::pendingNotes(a),
              (std::vector<std::string>{"team:ABCDE12345:com.example.mail|1.0", "team:ABCDE12345:com.example.mail|<none>",
                                        "apple:com.apple.Safari|<none>", "path:/usr/bin/curl|1.0",
                                        "team:ABCDE12345:com.example.mail|1.1"}));
    EXPECT_EQ(Peer::sizes(memory).pendingNotes, 0u);
    EXPECT_EQ(Peer::sizes(memory).noted, 0u);

    ASSERT_TRUE(a.flush(unixDate(hour + 10.0)));
    // Only notes with a version become app_versions rows; first_seen is the sighting time, hour +
    // 1.
    EXPECT_EQ(shell("SELECT app, version, first_seen FROM app_versions ORDER BY app, version;"),
              "path:/usr/bin/curl|1.0|1718881201.0\n"
              "team:ABCDE12345:com.example.mail|1.0|1718881201.0\n"
              "team:ABCDE12345:com.example.mail|1.1|1718881201.0\n");
    // Signer rows exist for Safari and mail, split into identifier and signer prefix; the expected
    // rows have none for the path-identified curl.
    EXPECT_EQ(shell("SELECT identifier, signer FROM signers ORDER BY identifier;"),
              "com.apple.Safari|apple:\ncom.example.mail|team:ABCDE12345:\n");
    // Noted in this process already: nothing new after the flush either.
    a.apply(decided({.flow = ++flow, .app = mail, .at = hour + 20.0, .version = "1.0"}));
    EXPECT_EQ(Peer::sizes(a).pendingNotes, 0u);
}

TEST_F(TrafficAggregatorTest, IdentityNotesStayWithinTheirLimits) {
    TrafficAggregator& a = persistent();
    Peer::limitIdentities(a, 3, 3);
    uint64_t flow = 0;
    auto sight = [&](const char* version) {
        a.apply(decided({.flow = ++flow, .app = mail, .at = hour + 1.0, .blocked = true, .version = version}));
    };
    // group_concat over a sorted subquery gives the stored versions as one comma-separated line.
    auto versionsStored = [&] { return shell("SELECT group_concat(version) FROM (SELECT version FROM app_versions ORDER BY version);"); };
    auto notes = [&] {
        std::string versions;
        // Keeps only the version after the "|" of each note.
        for (const std::string& note : Peer::pendingNotes(a)) versions += note.substr(note.find('|') + 1) + " ";
        return versions;
    };

    for (const char* v : {"v0", "v1", "v2"}) sight(v);
    ASSERT_TRUE(a.flush(unixDate(hour + 10.0)));
    EXPECT_EQ(versionsStored(), "v0,v1,v2\n");
    sight("v3");  // one key past the limit empties the set, this key included, and is noted
    EXPECT_EQ(Peer::sizes(a).noted, 0u);
    sight("v0");  // seen before the set emptied: noted again
    // Noted set limit 3: v3 would make it four, so the set empties (v3 included) while v3 is still
    // pending. v0 is then no longer known and is noted again.
    EXPECT_EQ(notes(), "v3 v0 ");

    // While nothing can be written the notes stop at their limit; a dropped sighting stays unnoted.
    test::DatabaseLock lock(path);
    lock.hold();
    EXPECT_FALSE(a.flush(unixDate(hour + 20.0)));
    sight("v4");
    sight("v5");
    sight("v5");
    // The pending notes limit is 3: v3 and v0 stay unwritten, v4 fills the third slot, and both v5
    // sightings are dropped.
    EXPECT_EQ(notes(), "v3 v0 v4 ");
    lock.release();
    ASSERT_TRUE(a.flush(unixDate(hour + 30.0)));
    // The released flush writes v3 and v4; v0 was already stored, so the table still holds one row
    // per version.
    EXPECT_EQ(versionsStored(), "v0,v1,v2,v3,v4\n");
    sight("v5");
    sight("v4");
    // v5 was dropped earlier, so it was never remembered and is noted now, while v4 is remembered
    // from its earlier note.
    EXPECT_EQ(notes(), "v5 ");
}

TEST_F(TrafficAggregatorTest, TheChangeThatMakesTheLimitPlusOnePairStartsANewEpoch) {
    // A pending limit of 10000, so 5001 distinct hosts never fold and each is its own changed
    // pair.
    TrafficAggregator& a = persistent(10000);
    const uint64_t first = Peer::epoch(a);
    for (uint64_t n = 1; n <= 5000; ++n)
        a.apply(decided({.flow = n, .app = safari, .host = "h" + std::to_string(n) + ".example", .at = hour + 1.0}));
    a.apply(decided({.flow = 1, .app = safari, .host = "h1.example", .at = hour + 2.0}));  // a pair already changed
    // The repeated pair does not add a second entry, so exactly 5000 are held and the epoch is
    // unchanged.
    EXPECT_EQ(Peer::sizes(a).changed, 5000u);
    EXPECT_EQ(Peer::epoch(a), first);
    a.apply(decided({.flow = 5001, .app = safari, .host = "h5001.example", .at = hour + 3.0}));
    // The 5001st pair empties the changed table under a new, nonzero epoch. The sequence still
    // counts all 5002 verdicts, the repeat included.
    EXPECT_EQ(Peer::sizes(a).changed, 0u);
    EXPECT_NE(Peer::epoch(a), first);
    EXPECT_NE(Peer::epoch(a), 0u);
    EXPECT_EQ(Peer::sequence(a), 5002u);
}

TEST_F(TrafficAggregatorTest, FlushWritesThePendingRecordsOnce) {
    TrafficAggregator& a = persistent();
    a.apply(decided({.flow = 1, .app = mail, .host = "imap.example.com", .at = hour + 10.0, .owner = 501}));
    a.apply(bytes(1, 300, 20, hour + 20.0));
    a.apply(decided({.flow = 2, .host = "10.0.0.1", .at = hour + 30.0, .blocked = true,
                     .cause = BlockCause::organization, .hostIsAddress = true}));
    ASSERT_TRUE(a.flush(unixDate(hour + 40.0)));
    EXPECT_EQ(Peer::sizes(a).pending, 0u);
    // Owner 0 sorts first. first_seen comes from the verdict (hour + 10) and last_seen from the
    // byte report (hour + 20); is_address is 1 for the address host.
    const std::string expected =
        "0||10.0.0.1|1718881200|1|0|0|1|1|1718881230.0|1718881230.0|3\n"
        "501|team:ABCDE12345:com.example.mail|imap.example.com|1718881200|0|300|20|1|0|1718881210.0|1718881220.0|0\n";
    const std::string query =
        "SELECT owner, app, host, hour, is_address, bytes_in, bytes_out, flows, blocked, first_seen, last_seen, "
        "block_cause FROM traffic ORDER BY owner;";
    EXPECT_EQ(shell(query), expected);
    // traffic_hourly sums per hour, owner and app, without the host.
    EXPECT_EQ(shell("SELECT hour, owner, app, bytes_in, bytes_out, flows, blocked FROM traffic_hourly ORDER BY owner;"),
              "1718881200|0||0|0|1|1\n1718881200|501|team:ABCDE12345:com.example.mail|300|20|1|0\n");
    ASSERT_TRUE(a.flush(unixDate(hour + 50.0)));
    // A flush with nothing new pending leaves the stored rows as they were.
    EXPECT_EQ(shell(query), expected);

    // More of the same key adds to the stored row.
    a.apply(bytes(1, 400, 20, hour + 60.0));
    ASSERT_TRUE(a.flush(unixDate(hour + 70.0)));
    EXPECT_EQ(shell("SELECT bytes_in, last_seen FROM traffic WHERE owner = 501;"), "400|1718881260.0\n");
}

TEST_F(TrafficAggregatorTest, PruningRunsAtTheFirstFlushAndThenHourly) {
    const int64_t now = hour + 1200;  // 11:20
    TrafficAggregator& a = persistent();
    // The default retention is 30 days, so the cutoff at 11:20 is 11:00 thirty days back: old
    // falls before it and edge.example sits on it.
    storeRow(hour - 30 * day - 3600, "old.example");  // began more than 30 days before 11:00
    storeRow(hour - 30 * day, "edge.example");
    storeRow(hour - 29 * day, "kept.example");
    const uint64_t start = Peer::epoch(a);

    EXPECT_TRUE(a.flush(unixDate(now)));
    EXPECT_EQ(storedHosts(), "edge.example\nkept.example\n");
    const uint64_t afterPrune = Peer::epoch(a);
    EXPECT_NE(afterPrune, start);

    // 3599 seconds after the last prune no prune runs, and the epoch stays.
    EXPECT_TRUE(a.flush(unixDate(now + 3599)));
    EXPECT_EQ(Peer::epoch(a), afterPrune);
    EXPECT_EQ(storedHosts(), "edge.example\nkept.example\n");
    // An hour after the last attempt, in the next hour: the cutoff has moved on by an hour.
    EXPECT_TRUE(a.flush(unixDate(now + 3600)));
    // At 12:20 the cutoff is 12:00 thirty days back, so edge.example now falls before it. Each
    // prune starts a new epoch.
    EXPECT_EQ(storedHosts(), "kept.example\n");
    EXPECT_NE(Peer::epoch(a), afterPrune);
}

TEST_F(TrafficAggregatorTest, ALargePruneGoesOnOverTheNextFlushes) {
    TrafficAggregator& a = persistent();
    // The first flush prunes under the default retention, so the rows stored below are met only by
    // later prunes.
    ASSERT_TRUE(a.flush(unixDate(hour)));
    Peer::limitPrunedRows(a, 4);
    // Three rows in each of three old hours, then six in one: at most four rows a flush, in whole
    // hours, and an hour larger than that goes whole.
    for (int64_t h : {-40, -39, -38})
        for (const char* host : {"a.example", "b.example", "c.example"}) storeRow(hour + h * 3600 - 20 * day, host);
    for (int n = 0; n < 6; ++n) storeRow(hour - 20 * day, "d" + std::to_string(n) + ".example");
    storeRow(hour - 7 * day, "kept.example");
    // The new retention moves the cutoff to seven days before hour. The next flush prunes even
    // though the last prune was less than an hour ago.
    a.setRetentionDays(7);
    const struct {
        double at;
        int64_t rowsLeft;
        bool newEpoch;
    } flushes[] = {
        {hour + 10.0, 13, true},  // the first old hour: with the second it would pass four rows
        {hour + 20.0, 10, true},  // the second
        {hour + 30.0, 7, true},   // the third
        {hour + 40.0, 1, true},   // the hour of six rows, whole
        {hour + 50.0, 1, true},   // nothing older: the cutoff is reached at last
        {hour + 60.0, 1, false},  // done: the next prune is due an hour later
    };
    // Each flush is compared against the epoch it found, so every prune step shows as its own new
    // epoch.
    for (const auto& f : flushes) {
        const uint64_t epoch = Peer::epoch(a);
        EXPECT_TRUE(a.flush(unixDate(f.at)));
        EXPECT_EQ(shell("SELECT count(*) FROM traffic;"), std::to_string(f.rowsLeft) + "\n") << f.at;
        EXPECT_EQ(Peer::epoch(a) != epoch, f.newEpoch) << f.at;
    }
    EXPECT_EQ(storedHosts(), "kept.example\n");
}

TEST_F(TrafficAggregatorTest, AFlushWithNothingDueRunsNoStatement) {
    TrafficAggregator& a = persistent();
    ASSERT_TRUE(a.flush(unixDate(hour)));  // the first flush prunes
    test::DatabaseLock lock(path);
    lock.hold();
    // Any write would meet the lock; none is tried.
    EXPECT_TRUE(a.flush(unixDate(hour + 10.0)));
    a.apply(decided({.flow = 1, .at = hour + 20.0}));
    // A verdict makes a record pending, so this flush must write, meets the lock and fails.
    EXPECT_FALSE(a.flush(unixDate(hour + 30.0)));
}

TEST_F(TrafficAggregatorTest, ARetentionChangePrunesAtTheNextFlush) {
    TrafficAggregator& a = persistent();
    ASSERT_TRUE(a.flush(unixDate(hour)));
    // From hour + 1800 the cutoff is 11:00 seven days back, so only the row an hour before it
    // goes.
    storeRow(hour - 7 * day - 3600, "old.example");
    storeRow(hour - 7 * day, "kept.example");
    a.setRetentionDays(7);
    EXPECT_EQ(a.retentionDays(), 7);
    const uint64_t before = Peer::epoch(a);
    EXPECT_TRUE(a.flush(unixDate(hour + 1800.0)));  // within the hour of the last prune
    EXPECT_EQ(storedHosts(), "kept.example\n");
    EXPECT_NE(Peer::epoch(a), before);
}

TEST_F(TrafficAggregatorTest, RetentionIsKeptWithinOneToTenYearsWhoeverWroteIt) {
    TrafficAggregator& a = persistent();
    const struct {
        int64_t set;
        const char* stored;
    } writes[] = {{0, "1"}, {-3, "1"}, {100000, "3650"}, {INT64_MAX, "3650"}, {90, "90"}, {3650, "3650"}, {1, "1"}};
    for (const auto& w : writes) {
        a.setRetentionDays(w.set);
        EXPECT_EQ(shell("SELECT value FROM settings WHERE key = 'retention_days';"), std::string(w.stored) + "\n")
            << w.set;
    }
    // What another writer left is read within the range.
    const struct {
        const char* stored;
        int64_t read;
    } reads[] = {{"0", 1}, {"-5", 1}, {"9223372036854775807", 3650}, {"-9223372036854775808", 1},
                 {"4000", 3650}, {"7", 7}, {"'many'", 1}};
    for (const auto& r : reads) {
        shell(std::string("UPDATE settings SET value = ") + r.stored + " WHERE key = 'retention_days';");
        EXPECT_EQ(a.retentionDays(), r.read) << r.stored;
    }

    // A stored 0 prunes like one day, never the whole history; the largest value prunes nothing
    // it should keep, and neither leaves the range of an hour.
    storeRow(hour - day - 3600, "old.example");
    storeRow(hour - day, "kept.example");
    storeRow(hour - 3600, "recent.example");
    shell("UPDATE settings SET value = 0 WHERE key = 'retention_days';");
    // Retention 0 prunes like one day: the cutoff is 11:00 a day back, so old.example goes and
    // kept.example stays.
    ASSERT_TRUE(a.flush(unixDate(hour + 60.0)));
    EXPECT_EQ(storedHosts(), "kept.example\nrecent.example\n");
    shell("UPDATE settings SET value = 9223372036854775807 WHERE key = 'retention_days';");
    storeRow(-9223372036854774000, "ancient.example");
    // This flush is an hour after the last prune, so it runs one. The largest retention keeps even
    // a row at an hour near the smallest representable.
    ASSERT_TRUE(a.flush(unixDate(hour + 3660.0)));
    EXPECT_EQ(storedHosts(), "kept.example\nrecent.example\n");

    TrafficAggregator memory(std::nullopt, 10, 10);
    memory.setRetentionDays(7);
    // Without a database the setting is not kept; retention stays at 30 days.
    EXPECT_EQ(memory.retentionDays(), 30);
}

TEST_F(TrafficAggregatorTest, ResetForgetsTheHistoryButNotTheSettingsOrTheListBlocks) {
    TrafficAggregator& a = persistent();
    a.setRetentionDays(90);
    a.apply(decided({.flow = 1, .app = mail, .host = "ads.example.com", .at = hour + 1.0, .blocked = true,
                     .cause = BlockCause::blocklist, .version = "1.0", .list = "pomvel-light"}));
    a.apply(decided({.flow = 2, .app = mail, .host = "imap.example.com", .at = hour + 2.0}));
    ASSERT_TRUE(a.flush(unixDate(hour + 10.0)));
    a.apply(decided({.flow = 3, .app = safari, .host = "a.example", .at = hour + 20.0, .version = "17"}));
    const uint64_t epoch = Peer::epoch(a);
    const uint64_t sequence = Peer::sequence(a);

    EXPECT_TRUE(a.reset());
    // Reset empties the traffic, hourly, version and signer tables, but the retention setting
    // stays 90.
    EXPECT_EQ(shell("SELECT (SELECT count(*) FROM traffic), (SELECT count(*) FROM traffic_hourly), "
                    "(SELECT count(*) FROM app_versions), (SELECT count(*) FROM signers), "
                    "(SELECT value FROM settings WHERE key = 'retention_days');"),
              "0|0|0|0|90\n");
    const auto sizes = Peer::sizes(a);
    // All in-memory tables but the apps are empty. The sequence is kept and only the epoch
    // changes, so clients get a full answer.
    EXPECT_EQ(sizes.pending + sizes.open + sizes.noted + sizes.pendingNotes + sizes.changed, 0u);
    EXPECT_NE(Peer::epoch(a), epoch);
    EXPECT_EQ(Peer::sequence(a), sequence);
    EXPECT_EQ(a.listBlocks(0, std::nullopt).size(), 1u);

    // Forgotten open flows report nothing; an app seen before the reset is noted again.
    a.apply(bytes(2, 100, 100, hour + 30.0));
    EXPECT_EQ(Peer::sequence(a), sequence);
    a.apply(decided({.flow = 4, .app = mail, .host = "ads.example.com", .at = hour + 40.0, .blocked = true,
                     .version = "1.0", .list = "pomvel-light"}));
    // The noted set was cleared, so mail 1.0 is pending as a note again.
    EXPECT_EQ(Peer::pendingNotes(a), (std::vector<std::string>{"team:ABCDE12345:com.example.mail|1.0"}));
    // The list blocks keep their numbering: this hit collapses into the first.
    EXPECT_EQ(a.listBlocks(0, std::nullopt).size(), 1u);

    TrafficAggregator memory(std::nullopt, 10, 10);
    memory.apply(decided({.flow = 1, .at = hour + 1.0}));
    const uint64_t memoryEpoch = Peer::epoch(memory);
    // A memory-only reset also drops the pending records and starts a new epoch.
    EXPECT_TRUE(memory.reset());
    EXPECT_EQ(Peer::sizes(memory).pending, 0u);
    EXPECT_NE(Peer::epoch(memory), memoryEpoch);
}

TEST_F(TrafficAggregatorTest, DatesWithoutAnHourNeitherStopTheHistoryNorPruneIt) {
    TrafficAggregator& a = persistent();
    ASSERT_TRUE(a.flush(unixDate(hour)));
    storeRow(hour - 40 * day, "old.example");
    const uint64_t epoch = Peer::epoch(a);
    // A clock reading without an hour prunes nothing and does not count as a pruning attempt.
    for (double now : {std::nan(""), infinity, -infinity, 1e300, -1e300}) {
        EXPECT_TRUE(a.flush(now)) << now;
        EXPECT_EQ(storedHosts(), "old.example\n") << now;
    }
    EXPECT_EQ(Peer::epoch(a), epoch);

    // Events dated before every hour are never written; those after every hour are kept under the
    // last one. Neither stops the good records from being written.
    uint64_t flow = 0;
    // NaN, -infinity and -1e300 are dropped. infinity and 1e300 fold into one record at the
    // largest hour, with two flows.
    for (double at : {std::nan(""), -infinity, -1e300, infinity, 1e300})
        a.apply(decided({.flow = ++flow, .host = "clock.example", .at = at}));
    a.apply(decided({.flow = ++flow, .host = "good.example", .at = hour + 30.0}));
    EXPECT_TRUE(a.flush(unixDate(hour + 60.0)));
    EXPECT_EQ(shell("SELECT host, hour, flows FROM traffic ORDER BY hour;"),
              "old.example|" + std::to_string(hour - 40 * day) + "|1\ngood.example|" + std::to_string(hour) +
                  "|1\nclock.example|9223372036854775807|2\n");
    // This flush is an hour after the prune at hour, so it drops the 40-day-old row but keeps the
    // record at the largest hour.
    EXPECT_TRUE(a.flush(unixDate(hour + 3600.0)));
    EXPECT_EQ(shell("SELECT host FROM traffic ORDER BY hour;"), "good.example\nclock.example\n");
}

TEST_F(TrafficAggregatorTest, AMemoryOnlyHistoryKeepsItsRecordsWithinTheRetention) {
    TrafficAggregator a(std::nullopt, 100, 100);
    a.apply(decided({.flow = 1, .app = safari, .host = "old.example", .at = hour - 30.0 * day - 1.0}));
    a.apply(decided({.flow = 2, .app = safari, .host = "kept.example", .at = hour - 30.0 * day}));
    // Without a database each flush prunes the pending records. The first record falls in the hour
    // before the cutoff and goes; the second, on the cutoff's hour, survives three flushes.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(a.flush(unixDate(hour + 60.0 * i)));
    EXPECT_EQ(pendingCounts(a),
              (std::vector<Counts>{{0, "apple:com.apple.Safari", "kept.example", hour - 30 * day, 0, 0, 1, 0}}));
}

}  // namespace
}  // namespace tovrin
