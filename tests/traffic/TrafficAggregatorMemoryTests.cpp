// The aggregator's memory stays within fixed bounds however long nothing can be written and however
// many distinct hosts arrive: every table it holds is counted after each flush.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "TovrinCore/traffic/TrafficAggregator.h"
#include "tests/traffic/DatabaseLock.h"
#include "tests/traffic/FlowEvents.h"
#include "tests/traffic/SQLiteShell.h"
#include "tests/traffic/TrafficAggregatorPeer.h"

namespace tovrin {
namespace {

using test::decided;
using test::unixDate;
using Peer = test::TrafficAggregatorPeer;

constexpr int64_t start = 1718841600;  // 2024-06-20 00:00 UTC
constexpr int64_t hour = 3600;
constexpr int64_t day = 86400;

const auto& apps = test::eventApps;

TEST(TrafficAggregatorMemory, AWeekOfFailingWritesStaysBounded) {
    if (!test::hasSQLiteShell()) GTEST_SKIP() << "the sqlite3 shell is not installed";
    test::TemporaryDirectory directory;
    const std::string path = directory.file("traffic.sqlite");
    constexpr size_t maxPending = 200;
    constexpr size_t maxOpen = 300;
    constexpr int64_t retention = 2;
    TrafficAggregator a(path, maxPending, maxOpen);
    a.setRetentionDays(retention);
    Peer::limitIdentities(a, 2000, 1000);
    test::DatabaseLock lock(path);
    lock.hold();

    // Every half hour: allowed flows that never close, to new subdomains of one name, from apps
    // updated all the time; every flush fails.
    std::mt19937_64 random(3);
    uint64_t flow = 0;
    size_t mostPending = 0;
    for (int64_t now = start; now < start + 7 * day; now += 1800) {
        for (int i = 0; i < 10; ++i) {
            ++flow;
            a.apply(decided({.flow = flow, .app = apps[flow % 4], .host = "r" + std::to_string(random()) + ".cdn.example",
                             .at = static_cast<double>(now), .owner = flow % 3 == 0 ? 501u : 0u,
                             .version = "v" + std::to_string(flow)}));
        }
        ASSERT_FALSE(a.flush(unixDate(static_cast<double>(now))));
        const auto sizes = Peer::sizes(a);
        // Past the limit one record per owner, app and hour, for the hours the retention keeps.
        ASSERT_LE(sizes.pending, maxPending + 2 * 4 * (retention * 24 + 2));
        ASSERT_LE(sizes.open, maxOpen);
        ASSERT_LE(sizes.noted, 2000u);
        ASSERT_LE(sizes.pendingNotes, 1000u);
        ASSERT_LE(sizes.changed, TrafficAggregator::maxChangedPairs);
        ASSERT_LE(sizes.apps, 3u);
        mostPending = std::max(mostPending, sizes.pending);
    }
    EXPECT_GT(mostPending, maxPending);  // the overflow records did pile up to their bound

    lock.release();
    const int64_t end = start + 7 * day;
    ASSERT_TRUE(a.flush(unixDate(static_cast<double>(end))));
    EXPECT_EQ(Peer::sizes(a).pending, 0u);
    const int64_t cutoff = end / hour * hour - retention * day;
    EXPECT_EQ(test::sqliteShell(path, "SELECT min(hour) >= " + std::to_string(cutoff) + ", count(*) > 0 FROM traffic;"),
              "1|1\n");
}

TEST(TrafficAggregatorMemory, AFloodOfSubdomainsStaysBoundedWithoutADatabase) {
    constexpr size_t maxPending = 6000;
    TrafficAggregator a(std::nullopt, maxPending, 100);
    std::mt19937_64 random(4);
    uint64_t flow = 0;
    size_t mostChanged = 0;
    for (int64_t now = start; now < start + 40 * day; now += 2 * hour) {
        for (int i = 0; i < 12; ++i) {
            a.apply(decided({.flow = ++flow, .app = apps[1], .host = "x" + std::to_string(random()) + ".tracker.example",
                             .at = static_cast<double>(now), .version = "1.0"}));
        }
        ASSERT_TRUE(a.flush(unixDate(static_cast<double>(now))));
        const auto sizes = Peer::sizes(a);
        // The records of 30 days and two hours at most: the retention without a database.
        ASSERT_LE(sizes.pending, maxPending + 30 * 24 + 2);
        ASSERT_LE(sizes.open, 100u);
        ASSERT_EQ(sizes.noted + sizes.pendingNotes, 0u);
        ASSERT_LE(sizes.changed, TrafficAggregator::maxChangedPairs);
        mostChanged = std::max(mostChanged, sizes.changed);
    }
    EXPECT_GT(mostChanged, 4000u);
    for (const TrafficStore::Row& row : Peer::pending(a)) EXPECT_GE(row.hour, start + 10 * day - day) << row.record.host;
}

}  // namespace
}  // namespace tovrin
