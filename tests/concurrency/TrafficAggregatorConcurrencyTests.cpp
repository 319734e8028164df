#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TovrinCore/traffic/SerialTrafficAggregator.h"
#include "TovrinCore/traffic/TrafficCache.h"
#include "tests/traffic/FlowEvents.h"
#include "tests/traffic/SQLiteShell.h"
#include "tests/traffic/TrafficAggregatorPeer.h"

namespace tovrin {
namespace {

using Peer = test::TrafficAggregatorPeer;

constexpr double start = 1718881200;  // 2024-06-20 11:00 UTC

// The filter's use of the aggregator: one consumer applying events, a flush loop, and control
// requests reading list blocks, the retention, the feed position and the change feed, all at once.
// Each operation runs whole, so every reader sees the sequence and the list-block numbers only
// grow, a client cache fed by the change feed ends equal to the records, and in the end every
// verdict is in the database exactly once.
TEST(TrafficAggregatorConcurrency, EventsFlushesAndQueriesTakeTurns) {
    if (!test::hasSQLiteShell()) GTEST_SKIP() << "the sqlite3 shell is not installed";
    test::TemporaryDirectory directory;
    const std::string path = directory.file("traffic.sqlite");
    SerialTrafficAggregator traffic(path, 20000, 20000);
    ASSERT_TRUE(traffic.isPersistent());
    constexpr uint64_t flows = 3000;
    std::atomic<bool> done{false};
    std::atomic<int> regressions{0};

    std::thread producer([&] {
        for (uint64_t flow = 1; flow <= flows; ++flow) {
            const double at = start + static_cast<double>(flow) * 0.5;
            const bool blocked = flow % 5 == 0;
            traffic.apply(test::decided({.flow = flow, .app = test::safari, .host = "h" + std::to_string(flow % 300) + ".example",
                                            .at = at, .blocked = blocked,
                                            .list = blocked ? std::optional<std::string>("pomvel-light") : std::nullopt}));
            if (!blocked) traffic.apply(test::bytes(flow, 1000, 100, at + 0.25, true));
        }
        done = true;
    });
    std::thread flusher([&] {
        double now = start;
        while (!done.load()) {
            now += 10;
            traffic.flush(test::unixDate(now));
            std::this_thread::yield();
        }
    });
    std::thread reader([&] {
        uint64_t lastSequence = 0;
        int64_t lastBlock = 0;
        while (!done.load()) {
            const uint64_t sequence = traffic.run([](TrafficAggregator& a) { return Peer::sequence(a); });
            const auto blocks = traffic.listBlocks(0, 501);
            const int64_t newest = blocks.empty() ? 0 : blocks.back().sequence;
            if (sequence < lastSequence || newest < lastBlock) regressions.fetch_add(1);
            lastSequence = sequence;
            lastBlock = newest;
            if (traffic.retentionDays() != 30) regressions.fetch_add(1);
            std::this_thread::yield();
        }
    });
    TrafficCache cache;
    std::thread client([&] {
        while (!done.load()) {
            cache.apply(traffic.changes(std::nullopt, cache.token(), 501));
            traffic.timeline(std::nullopt, 501);
            std::this_thread::yield();
        }
    });
    producer.join();
    flusher.join();
    reader.join();
    client.join();
    cache.apply(traffic.changes(std::nullopt, cache.token(), 501));
    EXPECT_EQ(cache.records().size(), 300u);
    uint64_t cachedFlows = 0;
    for (const TrafficRecord& record : cache.records()) cachedFlows += record.flows;
    EXPECT_EQ(cachedFlows, flows);

    EXPECT_EQ(regressions.load(), 0);
    ASSERT_TRUE(traffic.flush(test::unixDate(start + 100000)));
    // One change per verdict and one per allowed flow's report.
    EXPECT_EQ(traffic.run([](TrafficAggregator& a) { return Peer::sequence(a); }), flows + flows * 4 / 5);
    EXPECT_EQ(test::sqliteShell(path, "SELECT sum(flows), sum(blocked), sum(bytes_in) FROM traffic;"),
              std::to_string(flows) + "|" + std::to_string(flows / 5) + "|" + std::to_string(flows * 4 / 5 * 1000) + "\n");
}

}  // namespace
}  // namespace tovrin
