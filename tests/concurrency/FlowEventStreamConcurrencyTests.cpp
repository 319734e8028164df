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
// in the filter: passes due soon, and passes started at once when a burst fills a quarter of the
// buffer before the due one begins, so that a pass is often started twice. Every event is either
// taken once or counted as dropped, each producer's events arrive in the order it yielded them,
// and no two passes overlap: the consumer's own state is plain memory, so an overlap is a race
// ThreadSanitizer reports.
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

    FlowEventStream* stream = nullptr;
    // As the filter's consumer, it touches its state (the batch too) only once a take gave it
    // events.
    auto pass = [&] {
        while (stream->take(batch, 32) > 0) {
            for (const FlowEvent& event : batch) {
                const auto& bytes = std::get<FlowEvent::Bytes>(event.value);
                inOrder = inOrder && bytes.inbound > lastSeen[bytes.outbound];
                lastSeen[bytes.outbound] = bytes.inbound;
                ++taken;
            }
            batch.clear();
            if (!signalled && taken + stream->dropped() == total) {
                signalled = true;
                allAccounted.set_value();
            }
        }
    };
    LinuxScheduler* workers = nullptr;
    FlowEventStream events(
        1024, [&] { workers->startWithin(0.001, pass); }, [&] { workers->start(pass); });
    stream = &events;
    // Made after the stream, so that it ends, with the passes it still holds, before the stream.
    LinuxScheduler scheduler(3);
    workers = &scheduler;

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

    FlowEventStream* stream = nullptr;
    std::vector<FlowEvent> batch;
    batch.reserve(32);
    auto pass = [&] {
        for (size_t count; (count = stream->take(batch, 32)) > 0; batch.clear()) taken += count;
    };
    LinuxScheduler* workers = nullptr;
    FlowEventStream events(
        1024, [&] { workers->startWithin(0.001, pass); }, [&] { workers->start(pass); });
    stream = &events;
    LinuxScheduler scheduler(3);  // ends before the stream, as above
    workers = &scheduler;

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
