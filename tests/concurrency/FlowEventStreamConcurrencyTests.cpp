#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <thread>
#include <vector>

#include "TovrinFilter/FlowEventStream.h"
#include "TovrinPlatform/system/LinuxScheduler.h"

namespace tovrin {
namespace {

// Flow callbacks on many threads yield while consumer passes run on the scheduler's workers, as
// in the filter. Every event is either taken once or counted as dropped, each producer's events
// arrive in the order it yielded them, and no two passes overlap: the consumer's own state is
// plain memory, so an overlap is a race ThreadSanitizer reports.
TEST(FlowEventStreamConcurrency, ManyProducersFeedOneConsumerPassAtATime) {
    constexpr uint64_t producers = 4;
    constexpr uint64_t perProducer = 20000;
    constexpr uint64_t total = producers * perProducer;

    std::vector<uint64_t> lastSeen(producers, 0);  // consumer state: passes only
    std::vector<FlowEvent> batch;
    batch.reserve(32);
    bool inOrder = true;
    uint64_t taken = 0;
    std::promise<void> allAccounted;
    bool signalled = false;

    LinuxScheduler scheduler(3);
    FlowEventStream* stream = nullptr;
    auto pass = [&] {
        while (true) {
            batch.clear();
            if (stream->take(batch, 32) == 0) return;
            for (const FlowEvent& event : batch) {
                const auto& bytes = std::get<FlowEvent::Bytes>(event.value);
                inOrder = inOrder && bytes.inbound > lastSeen[bytes.outbound];
                lastSeen[bytes.outbound] = bytes.inbound;
                ++taken;
            }
            if (!signalled && taken + stream->dropped() == total) {
                signalled = true;
                allAccounted.set_value();
            }
        }
    };
    FlowEventStream events(1024, [&] { scheduler.start(pass); });
    stream = &events;

    std::vector<std::thread> threads;
    for (uint64_t p = 0; p < producers; ++p) {
        threads.emplace_back([&events, p] {
            for (uint64_t i = 1; i <= perProducer; ++i)
                events.yield(FlowEvent::bytes({.flow = {}, .inbound = i, .outbound = p}));
        });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(allAccounted.get_future().wait_for(std::chrono::minutes(1)), std::future_status::ready);
    EXPECT_TRUE(inOrder);
    EXPECT_GT(taken, 0u);
}

// A stop waits for the consumer: once the producers are done, waitUntilConsumed returns only
// after every event was taken or dropped and the last pass ended, so its state is complete.
TEST(FlowEventStreamConcurrency, WaitUntilConsumedSeesEveryEventAccountedFor) {
    constexpr uint64_t producers = 4;
    constexpr uint64_t perProducer = 5000;
    uint64_t taken = 0;  // consumer state: passes only, read by the waiter after its wait

    LinuxScheduler scheduler(3);
    FlowEventStream* stream = nullptr;
    std::vector<FlowEvent> batch;
    batch.reserve(32);
    auto pass = [&] {
        while (true) {
            batch.clear();
            const size_t count = stream->take(batch, 32);
            if (count == 0) return;
            taken += count;
        }
    };
    FlowEventStream events(1024, [&] { scheduler.start(pass); });
    stream = &events;

    for (int round = 0; round < 3; ++round) {
        std::vector<std::thread> threads;
        for (uint64_t p = 0; p < producers; ++p) {
            threads.emplace_back([&events, p] {
                for (uint64_t i = 1; i <= perProducer; ++i)
                    events.yield(FlowEvent::bytes({.flow = {}, .inbound = i, .outbound = p}));
            });
        }
        for (auto& thread : threads) thread.join();
        events.waitUntilConsumed();
        EXPECT_EQ(taken + events.dropped(), (round + 1) * producers * perProducer);
    }
}

}  // namespace
}  // namespace tovrin
