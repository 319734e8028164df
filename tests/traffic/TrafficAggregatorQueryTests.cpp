// The aggregator's records, change feed and timeline on a real database: what a viewer sees, when
// an answer must be full, how stored and pending traffic add up, and what a query does with a date
// that has no hour or a database that fails.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "TovrinCore/traffic/TrafficAggregator.h"
#include "tests/traffic/FlowEvents.h"
#include "tests/traffic/SQLiteShell.h"
#include "tests/traffic/TrafficAggregatorPeer.h"

namespace tovrin {
namespace {

using test::bytes;
using test::curl;
using test::decided;
using test::mail;
using test::safari;
using test::unixDate;
using Peer = test::TrafficAggregatorPeer;
using Token = TrafficChanges::Token;

constexpr int64_t hour = 1718881200;  // 2024-06-20 11:00 UTC
constexpr double infinity = std::numeric_limits<double>::infinity();
constexpr uint64_t largestStored = 9223372036854775807u;
const std::optional<uint32_t> everyone = std::nullopt;

// A record as one line: app key, host, bytes in and out, flows, blocked flows, cause (0 for none).
std::string line(const TrafficRecord& r) {
    return (r.app ? r.app->storageKey() : "") + "|" + r.host + "|" + std::to_string(r.bytesIn) + "|" +
           std::to_string(r.bytesOut) + "|" + std::to_string(r.flows) + "|" + std::to_string(r.blockedFlows) + "|" +
           std::to_string(r.lastBlockCause ? BlockCauses::rawValue(*r.lastBlockCause) : 0);
}
std::vector<std::string> lines(const std::vector<TrafficRecord>& records) {
    std::vector<std::string> out;
    for (const TrafficRecord& r : records) out.push_back(line(r));
    return out;
}
using Lines = std::vector<std::string>;

// A bucket as one line: hour, bytes in and out, flows, blocked, top app key ("-" for none), its bytes.
std::string line(const TrafficBucket& b) {
    return std::to_string(static_cast<int64_t>(ReferenceDate::toUnix(b.start))) + "|" + std::to_string(b.bytesIn) +
           "|" + std::to_string(b.bytesOut) + "|" + std::to_string(b.flows) + "|" + std::to_string(b.blockedFlows) +
           "|" + (b.topApp ? b.topApp->storageKey() : "-") + "|" + std::to_string(b.topAppBytes);
}
std::vector<std::string> lines(const std::vector<TrafficBucket>& buckets) {
    std::vector<std::string> out;
    for (const TrafficBucket& b : buckets) out.push_back(line(b));
    return out;
}

const std::string s = "apple:com.apple.Safari";
const std::string m = "team:ABCDE12345:com.example.mail";
const std::string c = "path:/usr/bin/curl";

class TrafficAggregatorQueryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::hasSQLiteShell()) GTEST_SKIP() << "the sqlite3 shell is not installed";
        aggregator.emplace(path, 1000, 1000);
        ASSERT_TRUE(aggregator->isPersistent());
        // The first flush prunes and starts a new epoch; the cases start after it.
        ASSERT_TRUE(aggregator->flush(unixDate(hour)));
    }

    // An allowed flow that moved bytes, or a blocked one.
    void allowed(std::optional<AppIdentity> app, const std::string& host, double at, uint64_t in, uint64_t out,
                 uint32_t owner = 0) {
        a().apply(decided({.flow = ++flow, .app = std::move(app), .host = host, .at = at, .owner = owner}));
        a().apply(bytes(flow, in, out, at, true));
    }
    void blocked(std::optional<AppIdentity> app, const std::string& host, double at,
                 std::optional<BlockCause> cause, uint32_t owner = 0) {
        a().apply(decided({.flow = ++flow, .app = std::move(app), .host = host, .at = at, .blocked = true,
                           .cause = cause, .owner = owner}));
    }
    // Writes what is pending, pruning nothing (the first flush pruned within this hour).
    void flush(double at = hour + 3000.0) { ASSERT_TRUE(a().flush(unixDate(at))); }
    TrafficChanges changesAfter(const std::optional<Token>& token, std::optional<uint32_t> viewer = everyone,
                                std::optional<Date> since = std::nullopt) {
        return a().changes(since, token, viewer);
    }
    Token current(std::optional<Date> since = std::nullopt) {
        return changesAfter(std::nullopt, everyone, since).token;
    }

    TrafficAggregator& a() { return *aggregator; }
    test::TemporaryDirectory directory;
    std::string path = directory.file("traffic.sqlite");
    std::optional<TrafficAggregator> aggregator;
    uint64_t flow = 0;
};

TEST_F(TrafficAggregatorQueryTest, RecordsAddStoredTotalsAndPendingIncrementsPerAppAndHost) {
    allowed(safari, "www.example.com", hour - 7200.0, 100, 10);
    allowed(safari, "www.example.com", hour - 3600.0, 200, 20, 501);
    blocked(mail, "ads.example.com", hour - 3600.0, BlockCause::blocklist);
    blocked(std::nullopt, "ads.example.com", hour - 3600.0, BlockCause::rule);
    flush();
    allowed(safari, "www.example.com", hour + 60.0, 1000, 100, 502);
    a().apply(decided({.flow = 99, .app = curl, .host = "93.184.216.34", .at = hour + 60.0, .hostIsAddress = true}));
    a().apply(bytes(99, 5, 5, hour + 60.0, true));

    // Sorted by app storage key, then host; an absent app sorts first.
    EXPECT_EQ(lines(a().records(std::nullopt, everyone)), (Lines{
                                                              "|ads.example.com|0|0|1|1|1",
                                                              s + "|www.example.com|1300|130|3|0|0",
                                                              c + "|93.184.216.34|5|5|1|0|0",
                                                              m + "|ads.example.com|0|0|1|1|2",
                                                          }));
    const auto records = a().records(std::nullopt, everyone);
    EXPECT_EQ(records[1].firstSeen, unixDate(hour - 7200.0));
    EXPECT_EQ(records[1].lastSeen, unixDate(hour + 60.0));
    EXPECT_FALSE(records[1].hostIsAddress);
    EXPECT_TRUE(records[2].hostIsAddress);

    // The first hour is that of `since`: 09:59:59 takes in 09:00, 10:00:00 does not.
    EXPECT_EQ(lines(a().records(unixDate(hour - 3601.0), everyone)).at(1), s + "|www.example.com|1300|130|3|0|0");
    EXPECT_EQ(lines(a().records(unixDate(hour - 3600.0), everyone)).at(1), s + "|www.example.com|1200|120|2|0|0");
    // A pending record of an hour before the first is left out; the stored hours of its pair stay.
    EXPECT_EQ(lines(a().records(unixDate(hour + 3600.0), everyone)), Lines{});
    allowed(safari, "www.example.com", hour - 7000.0, 7, 7, 0);
    EXPECT_EQ(lines(a().records(unixDate(hour - 3600.0), everyone)).at(1), s + "|www.example.com|1200|120|2|0|0");
}

TEST_F(TrafficAggregatorQueryTest, AViewerSeesTheSystemAndItsOwnTraffic) {
    allowed(safari, "system.example", hour - 3600.0, 1, 0, 0);
    allowed(safari, "user501.example", hour - 3600.0, 2, 0, 501);
    allowed(safari, "user502.example", hour - 3600.0, 3, 0, 502);
    flush();
    allowed(mail, "system.example", hour + 1.0, 10, 0, 0);
    allowed(mail, "user501.example", hour + 1.0, 20, 0, 501);
    allowed(mail, "user502.example", hour + 1.0, 30, 0, 502);
    const struct {
        std::optional<uint32_t> viewer;
        std::vector<std::string> hosts;
    } cases[] = {
        {std::nullopt, {"system.example", "user501.example", "user502.example"}},
        {501, {"system.example", "user501.example"}},
        {502, {"system.example", "user502.example"}},
        {0, {"system.example"}},
        {500, {"system.example"}},
        {0xFFFFFF00, {"system.example"}},
        {0xFFFFFFFF, {"system.example"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.viewer ? std::to_string(*k.viewer) : "no viewer");
        std::vector<std::string> expected;
        for (const std::string& host : k.hosts) expected.push_back(host);
        auto hostsOf = [](const std::vector<TrafficRecord>& records, const std::optional<AppIdentity>& app) {
            std::vector<std::string> hosts;
            for (const auto& r : records)
                if (r.app == app) hosts.push_back(r.host);
            return hosts;
        };
        const auto records = a().records(std::nullopt, k.viewer);
        EXPECT_EQ(hostsOf(records, safari), expected) << "stored";
        EXPECT_EQ(hostsOf(records, mail), expected) << "pending";
        EXPECT_EQ(a().timeline(std::nullopt, k.viewer).size(), 2u);
        uint64_t timelineBytes = 0;
        for (const auto& b : a().timeline(std::nullopt, k.viewer)) timelineBytes += b.bytesIn;
        uint64_t recordBytes = 0;
        for (const auto& r : records) recordBytes += r.bytesIn;
        EXPECT_EQ(timelineBytes, recordBytes);
    }
}

TEST_F(TrafficAggregatorQueryTest, TheLastBlockCauseIsThatOfTheLatestRecordWithOne) {
    // A stored cause merged with a pending blocked record's cause, and with a pending allowed record.
    blocked(safari, "a.example", hour - 3600.0, BlockCause::blocklist);
    blocked(safari, "b.example", hour - 3600.0, BlockCause::blocklist);
    flush();
    blocked(safari, "a.example", hour + 10.0, BlockCause::rule);
    allowed(safari, "b.example", hour + 10.0, 1, 1);
    EXPECT_EQ(lines(a().records(std::nullopt, everyone)),
              (Lines{s + "|a.example|0|0|2|2|1", s + "|b.example|1|1|2|1|2"}));

    // Several pending records of one pair: the latest hour, then the latest sighting, wins, whatever
    // the owners, and a flush changes nothing about it.
    blocked(mail, "c.example", hour + 3600.0 + 5, BlockCause::newApp, 501);
    blocked(mail, "c.example", hour + 3600.0 + 7, BlockCause::everythingBlocked, 502);
    blocked(mail, "c.example", hour + 3600.0 + 6, BlockCause::organization, 0);
    blocked(mail, "c.example", hour + 20.0, BlockCause::rule, 0);
    const Lines before = lines(a().records(std::nullopt, everyone));
    EXPECT_EQ(before.back(), m + "|c.example|0|0|4|4|5");
    EXPECT_EQ(lines(a().records(std::nullopt, 501)).back(), m + "|c.example|0|0|3|3|3");
    flush(hour + 3600.0 + 60);
    EXPECT_EQ(lines(a().records(std::nullopt, everyone)), before);
    EXPECT_EQ(lines(a().records(std::nullopt, 501)).back(), m + "|c.example|0|0|3|3|3");
}

TEST_F(TrafficAggregatorQueryTest, SumsStopAtTheLargestCountInsteadOfFailing) {
    // Rows stored at the largest stored count by another writer in two hours and for two owners.
    for (const auto& [owner, rowHour] : {std::pair(0, hour - 7200), std::pair(501, hour - 7200), std::pair(0, hour - 3600)}) {
        test::sqliteShell(path, "INSERT INTO traffic VALUES (" + std::to_string(owner) + ", '" + s +
                                    "', 'big.example', " + std::to_string(rowHour) +
                                    ", 0, 9223372036854775807, 1, 9223372036854775807, 0, 1.0, 2.0, 0);");
    }
    EXPECT_EQ(lines(a().records(std::nullopt, everyone)),
              Lines{s + "|big.example|" + std::to_string(largestStored) + "|3|" + std::to_string(largestStored) + "|0|0"});
    // With pending bytes on top, the sum stops at the largest unsigned count.
    a().apply(decided({.flow = 77, .app = safari, .host = "big.example", .at = hour + 1.0}));
    a().apply(bytes(77, std::numeric_limits<uint64_t>::max() - 5, 0, hour + 2.0));
    const auto records = a().records(std::nullopt, everyone);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].bytesIn, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(records[0].flows, largestStored + 1);
}

TEST_F(TrafficAggregatorQueryTest, ASinceWithoutAnHourAsksForTheWholeHistory) {
    allowed(safari, "old.example", hour - 20 * 86400.0, 1, 1);
    flush();
    allowed(safari, "new.example", hour + 5.0, 1, 1);
    const auto all = lines(a().records(std::nullopt, everyone));
    const auto allHours = lines(a().timeline(std::nullopt, everyone));
    ASSERT_EQ(all.size(), 2u);
    for (double since : {std::nan(""), infinity, -infinity, 1e300, -1e300, 9.3e18, -9.3e18}) {
        SCOPED_TRACE(since);
        EXPECT_EQ(lines(a().records(since, everyone)), all);
        EXPECT_EQ(lines(a().timeline(since, everyone)), allHours);
        const TrafficChanges answer = a().changes(since, std::nullopt, everyone);
        EXPECT_EQ(answer.token.fromHour, std::numeric_limits<int64_t>::min());
        EXPECT_EQ(lines(answer.records), all);
        // Its token serves the same request incrementally.
        EXPECT_FALSE(a().changes(since, answer.token, everyone).isFull);
        EXPECT_FALSE(a().changes(std::nullopt, answer.token, everyone).isFull);
    }
    // A far but real date has an hour: nothing lies after it.
    EXPECT_EQ(lines(a().records(1e17, everyone)), Lines{});

    // Records dated by a clock that read nothing still merge, one per app and host.
    for (double at : {std::nan(""), -infinity, -1e300, std::nan("")}) {
        for (const char* host : {"x.example", "y.example", "z.example"})
            blocked(std::nullopt, host, at, BlockCause::rule);
    }
    EXPECT_EQ(lines(a().records(std::nullopt, everyone)).at(0), "|x.example|0|0|4|4|1");
    EXPECT_EQ(a().records(std::nullopt, everyone).size(), 5u);
}

TEST_F(TrafficAggregatorQueryTest, WhenTheChangeFeedAnswersInFull) {
    allowed(safari, "a.example", hour + 1.0, 1, 1);
    const Token token = current();
    const std::optional<Date> since = unixDate(hour - 86400.0);
    const Token fromYesterday = current(since);
    EXPECT_EQ(fromYesterday.fromHour, hour - 86400);
    EXPECT_EQ(token.sequence, Peer::sequence(a()));
    EXPECT_EQ(token.epoch, Peer::epoch(a()));

    const struct {
        const char* what;
        std::optional<Token> token;
        std::optional<Date> since;
        bool isFull;
        bool answersThePair;  // else nothing changed after the position
    } cases[] = {
        {"no token", std::nullopt, std::nullopt, true, true},
        {"epoch 0", Token{0, token.sequence, token.fromHour}, std::nullopt, true, true},
        {"another epoch", Token{token.epoch + 1, token.sequence, token.fromHour}, std::nullopt, true, true},
        {"another first hour", token, since, true, true},
        {"another first hour, the other way", fromYesterday, std::nullopt, true, true},
        {"a sequence ahead", Token{token.epoch, token.sequence + 1, token.fromHour}, std::nullopt, true, true},
        {"the current position", token, std::nullopt, false, false},
        {"the current position from yesterday", fromYesterday, since, false, false},
        {"an older position", Token{token.epoch, 0, token.fromHour}, std::nullopt, false, true},
    };
    for (const auto& k : cases) {
        const TrafficChanges answer = changesAfter(k.token, everyone, k.since);
        EXPECT_EQ(answer.isFull, k.isFull) << k.what;
        // The answer's token is always the current position with this request's first hour.
        EXPECT_EQ(answer.token, (Token{token.epoch, token.sequence, k.since ? hour - 86400 : token.fromHour})) << k.what;
        EXPECT_EQ(lines(answer.records), k.answersThePair ? Lines{s + "|a.example|1|1|1|0|0"} : Lines{}) << k.what;
    }
}

TEST_F(TrafficAggregatorQueryTest, ThreeHundredChangedPairsAreAnsweredPairByPairAndOneMoreInFull) {
    const Token start = current();
    // Pair 0 changes for two owners and counts once; pair 0 is also stored, so its answer adds up.
    allowed(mail, "h0.example", hour + 1.0, 5, 0, 0);
    flush(hour + 2.0);
    allowed(mail, "h0.example", hour + 3.0, 7, 0, 501);
    for (int n = 1; n < 300; ++n) allowed(mail, "h" + std::to_string(n) + ".example", hour + 4.0, 1, 0);
    // Changes another viewer cannot see do not count for this one.
    allowed(mail, "private.example", hour + 5.0, 1, 0, 502);

    const TrafficChanges for501 = changesAfter(start, 501);
    EXPECT_FALSE(for501.isFull);
    EXPECT_EQ(for501.records.size(), 300u);
    EXPECT_EQ(line(for501.records.at(0)), m + "|h0.example|12|0|2|0|0");
    EXPECT_TRUE(changesAfter(start, everyone).isFull);
    EXPECT_EQ(changesAfter(start, everyone).records.size(), 301u);

    // A client that got the last 300 changes already gets only what changed after them.
    allowed(mail, "h7.example", hour + 6.0, 1, 0);
    const TrafficChanges next = changesAfter(for501.token, 501);
    EXPECT_FALSE(next.isFull);
    EXPECT_EQ(lines(next.records), (Lines{m + "|h7.example|2|0|2|0|0"}));
}

TEST_F(TrafficAggregatorQueryTest, NewEpochsSendEveryClientAFullAnswer) {
    allowed(safari, "a.example", hour + 1.0, 1, 1);
    Token token = current();
    // A flush that writes but does not prune keeps the epoch; the pair's answer is the same from the store.
    flush(hour + 2.0);
    EXPECT_FALSE(changesAfter(token).isFull);

    // A prune, a reset, and records dropped past the retention while the database refuses writes.
    ASSERT_TRUE(a().flush(unixDate(hour + 3600.0 + 2.0)));
    EXPECT_TRUE(changesAfter(token).isFull);
    token = current();
    EXPECT_TRUE(a().reset());
    EXPECT_TRUE(changesAfter(token).isFull);

    TrafficAggregator memory(std::nullopt, 10, 10);
    memory.apply(decided({.flow = 1, .host = "old.example", .at = hour - 31 * 86400.0}));
    memory.apply(decided({.flow = 2, .host = "new.example", .at = hour + 1.0}));
    token = memory.changes(std::nullopt, std::nullopt, everyone).token;
    ASSERT_TRUE(memory.flush(unixDate(hour + 2.0)));
    const TrafficChanges answer = memory.changes(std::nullopt, token, everyone);
    EXPECT_TRUE(answer.isFull);
    EXPECT_EQ(lines(answer.records), (Lines{"|new.example|0|0|1|0|0"}));
}

TEST_F(TrafficAggregatorQueryTest, WithoutADatabaseOrWithAFailingOneThePendingRecordsAreAnswered) {
    allowed(safari, "stored.example", hour - 3600.0, 1, 1);
    flush();
    allowed(safari, "pending.example", hour + 1.0, 2, 2);
    const Token token = current();
    allowed(safari, "pending.example", hour + 2.0, 3, 3);
    // Every query of the store fails from here on.
    Peer::store(a()).execute("ALTER TABLE traffic RENAME TO gone; ALTER TABLE traffic_hourly RENAME TO gone_hourly;");
    EXPECT_EQ(lines(a().records(std::nullopt, everyone)), (Lines{s + "|pending.example|5|5|2|0|0"}));
    EXPECT_EQ(lines(a().changes(std::nullopt, token, everyone).records), (Lines{s + "|pending.example|5|5|2|0|0"}));
    EXPECT_EQ(lines(a().timeline(std::nullopt, everyone)), (Lines{std::to_string(hour) + "|5|5|2|0|" + s + "|10"}));
    EXPECT_EQ(a().insights(unixDate(hour + 3.0), everyone), std::vector<Insight>{});

    for (const std::optional<std::string>& memoryPath : {std::optional<std::string>(), std::optional(path + ".missing/x")}) {
        TrafficAggregator memory(memoryPath, 10, 10);
        ASSERT_FALSE(memory.isPersistent());
        EXPECT_EQ(memory.records(std::nullopt, everyone), std::vector<TrafficRecord>{});
        memory.apply(decided({.flow = 1, .app = safari, .host = "pending.example", .at = hour + 1.0, .blocked = true}));
        EXPECT_EQ(lines(memory.records(std::nullopt, everyone)), (Lines{s + "|pending.example|0|0|1|1|0"}));
        EXPECT_EQ(lines(memory.timeline(std::nullopt, everyone)), (Lines{std::to_string(hour) + "|0|0|1|1|-|0"}));
        EXPECT_EQ(memory.insights(unixDate(hour + 3.0), everyone), std::vector<Insight>{});
    }
}

TEST_F(TrafficAggregatorQueryTest, TimelineBucketsPerHourWithTheirTopApp) {
    // 09:00: stored traffic of two owners plus a pending record of the same hour and app.
    allowed(safari, "a.example", hour - 7200.0 + 10, 100, 200, 0);
    allowed(safari, "a.example", hour - 7200.0 + 20, 100, 0, 501);
    allowed(mail, "m.example", hour - 7200.0 + 30, 350, 0, 0);
    // 10:00: only blocked flows, no bytes.
    blocked(curl, "x.example", hour - 3600.0 + 5, BlockCause::rule);
    blocked(curl, "x.example", hour - 3600.0 + 6, std::nullopt);
    // 11:00: app A 300 bytes and traffic without an app 500.
    allowed(mail, "m.example", hour + 10.0, 300, 0);
    allowed(std::nullopt, "n.example", hour + 11.0, 250, 250);
    flush(hour + 100.0);
    allowed(safari, "a.example", hour - 7200.0 + 40, 1, 1, 502);
    allowed(safari, "a.example", hour - 7200.0 + 50, 10, 0, 0);
    // 12:00: A 300 as owner 0 and 300 as owner 501, B 500.
    allowed(safari, "a.example", hour + 3600.0 + 1, 300, 0, 0);
    allowed(safari, "a.example", hour + 3600.0 + 2, 0, 300, 501);
    allowed(mail, "m.example", hour + 3600.0 + 3, 500, 0, 0);
    // 13:00: ties. A and B equal: the smaller storage key; an app and no app equal: the app.
    allowed(mail, "m.example", hour + 7200.0 + 1, 40, 0);
    allowed(safari, "a.example", hour + 7200.0 + 2, 40, 0);
    allowed(std::nullopt, "n.example", hour + 7200.0 + 3, 40, 0);

    const std::string h9 = std::to_string(hour - 7200), h10 = std::to_string(hour - 3600), h11 = std::to_string(hour),
                      h12 = std::to_string(hour + 3600), h13 = std::to_string(hour + 7200);
    EXPECT_EQ(lines(a().timeline(std::nullopt, 501)), (Lines{
                                                          h9 + "|560|200|4|0|" + s + "|410",
                                                          h10 + "|0|0|2|2|-|0",
                                                          h11 + "|550|250|2|0|-|500",
                                                          h12 + "|800|300|3|0|" + s + "|600",
                                                          h13 + "|120|0|3|0|" + s + "|40",
                                                      }));
    EXPECT_EQ(lines(a().timeline(std::nullopt, everyone)).at(0), h9 + "|561|201|5|0|" + s + "|412");
    EXPECT_EQ(lines(a().timeline(std::nullopt, 0)).at(0), h9 + "|460|200|3|0|" + m + "|350");
    EXPECT_EQ(lines(a().timeline(std::nullopt, 0)).at(3), h12 + "|800|0|2|0|" + m + "|500");
    // From 10:59:59 the 10:00 bucket is in; from 11:00:00 it is not.
    EXPECT_EQ(lines(a().timeline(unixDate(hour - 1.0), 501)).at(0).substr(0, h10.size()), h10);
    EXPECT_EQ(lines(a().timeline(unixDate(hour), 501)).at(0).substr(0, h11.size()), h11);

    a().reset();
    EXPECT_EQ(a().timeline(std::nullopt, everyone), std::vector<TrafficBucket>{});
}

}  // namespace
}  // namespace tovrin
