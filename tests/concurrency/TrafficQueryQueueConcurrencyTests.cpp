#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <thread>
#include <vector>

#include "TovrinFilter/TrafficQueryQueue.h"
#include "TovrinPlatform/system/LinuxScheduler.h"

namespace tovrin {
namespace {

// Connections of several users submit queries from their own threads while the workers run them:
// every query runs exactly once, never beside another, and the queue is idle at the end.
TEST(TrafficQueryQueueConcurrency, QueriesFromManyConnectionsRunOnceEachAndOneAtATime) {
    constexpr int connections = 6;
    constexpr int perConnection = 200;
    std::atomic<int> running{0};
    std::atomic<int> overlaps{0};
    int ran = 0;  // touched only by the queries: a race here is what TSan looks for
    std::promise<void> allRan;
    {
        // The queue outlives the workers, which finish each query's turn in it.
        TrafficQueryQueue queue;
        LinuxScheduler scheduler(3);
        std::vector<std::thread> submitters;
        for (int c = 0; c < connections; ++c) {
            submitters.emplace_back([&, c] {
                const auto user = static_cast<uint32_t>(c % 3 == 0 ? 0 : 1000 + c % 3);
                for (int i = 0; i < perConnection; ++i) {
                    queue.submit(user, scheduler, [&] {
                        if (running.fetch_add(1) != 0) overlaps.fetch_add(1);
                        if (++ran == connections * perConnection) allRan.set_value();
                        running.fetch_sub(1);
                    });
                }
            });
        }
        for (auto& thread : submitters) thread.join();
        allRan.get_future().wait();
        // Idle again: the next query starts at once.
        std::promise<void> after;
        queue.submit(0, scheduler, [&] { after.set_value(); });
        after.get_future().wait();
    }
    EXPECT_EQ(ran, connections * perConnection);
    EXPECT_EQ(overlaps.load(), 0);
}

}  // namespace
}  // namespace tovrin
