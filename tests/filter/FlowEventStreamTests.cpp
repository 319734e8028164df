#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "TovrinFilter/FlowEventStream.h"

namespace tovrin {
namespace {

FlowEvent numbered(uint64_t number) {
    return FlowEvent::bytes({.flow = {}, .inbound = number});
}

std::vector<uint64_t> numbersOf(const std::vector<FlowEvent>& events) {
    std::vector<uint64_t> numbers;
    for (const FlowEvent& event : events) numbers.push_back(std::get<FlowEvent::Bytes>(event.value).inbound);
    return numbers;
}

// The wake-ups a stream asks for: a pass soon, or one at once.
struct Wakes {
    std::atomic<int> soon = 0;
    std::atomic<int> now = 0;
    FlowEventStream stream(size_t capacity) {
        return FlowEventStream(
            capacity, [this] { ++soon; }, [this] { ++now; });
    }
};

TEST(FlowEventStreamTest, WakesAPassSoonOnceForEachIdleSpell) {
    Wakes wakes;
    FlowEventStream stream = wakes.stream(64);
    std::vector<FlowEvent> batch;
    EXPECT_EQ(stream.take(batch, 4), 0u);

    for (uint64_t i = 1; i <= 3; ++i) stream.yield(numbered(i));
    EXPECT_EQ(wakes.soon, 1);  // one pass for the spell, however many events
    EXPECT_EQ(stream.take(batch, 2), 2u);
    stream.yield(numbered(4));  // the pass still runs: no second wake
    EXPECT_EQ(wakes.soon, 1);
    EXPECT_EQ(stream.take(batch, 8), 2u);
    EXPECT_EQ(numbersOf(batch), (std::vector<uint64_t>{1, 2, 3, 4}));

    EXPECT_EQ(stream.take(batch, 8), 0u);  // the pass ends: the consumer is idle
    stream.yield(numbered(5));
    EXPECT_EQ(wakes.soon, 2);
    EXPECT_EQ(wakes.now, 0);
}

// A burst does not wait out the delay of the pass due: once a quarter of the buffer waits, a pass
// is started at once, only one, and not while a pass already runs.
TEST(FlowEventStreamTest, StartsAPassAtOnceWhenAQuarterWaitsBeforeTheDuePassBegins) {
    Wakes wakes;
    FlowEventStream stream = wakes.stream(16);
    for (uint64_t i = 1; i <= 3; ++i) stream.yield(numbered(i));
    EXPECT_EQ(wakes.now, 0);
    stream.yield(numbered(4));
    EXPECT_EQ(wakes.now, 1);
    for (uint64_t i = 5; i <= 8; ++i) stream.yield(numbered(i));
    EXPECT_EQ(wakes.now, 1);

    std::vector<FlowEvent> batch;
    EXPECT_EQ(stream.take(batch, 1), 1u);  // a pass begins
    for (uint64_t i = 9; i <= 14; ++i) stream.yield(numbered(i));
    EXPECT_EQ(wakes.now, 1);
    while (stream.take(batch, 4) > 0) {
    }
    EXPECT_EQ(batch.size(), 14u);

    for (uint64_t i = 1; i <= 4; ++i) stream.yield(numbered(i));
    EXPECT_EQ(wakes.soon, 2);
    EXPECT_EQ(wakes.now, 2);
    EXPECT_EQ(stream.dropped(), 0u);
}

// A pass started twice (the one due and the one hurried) runs once: while one thread's pass takes,
// another thread's takes nothing and leaves the waiting events to it.
TEST(FlowEventStreamTest, ASecondPassWhileOneRunsTakesNothing) {
    Wakes wakes;
    FlowEventStream stream = wakes.stream(16);
    for (uint64_t i = 1; i <= 3; ++i) stream.yield(numbered(i));
    std::vector<FlowEvent> batch;
    ASSERT_EQ(stream.take(batch, 1), 1u);

    std::vector<FlowEvent> other;
    std::thread([&] { EXPECT_EQ(stream.take(other, 8), 0u); }).join();
    EXPECT_TRUE(other.empty());
    stream.yield(numbered(4));
    EXPECT_EQ(wakes.soon, 1);  // the running pass is still due to take it

    while (stream.take(batch, 8) > 0) {
    }
    EXPECT_EQ(numbersOf(batch), (std::vector<uint64_t>{1, 2, 3, 4}));
    // That pass ended: the next spell's pass may run on any thread.
    stream.yield(numbered(5));
    std::thread([&] { EXPECT_EQ(stream.take(other, 8), 1u); }).join();
}

// A stop that waits for the consumer does not wait out the delay of the pass due: it starts it.
TEST(FlowEventStreamTest, AWaitForTheConsumerStartsTheDuePassAtOnce) {
    Wakes wakes;
    FlowEventStream stream = wakes.stream(64);
    stream.yield(numbered(1));
    std::thread stop([&] { stream.waitUntilConsumed(); });
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (wakes.now == 0 && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
    EXPECT_EQ(wakes.now, 1);
    std::vector<FlowEvent> batch;
    while (stream.take(batch, 8) > 0) {
    }
    stop.join();
    EXPECT_EQ(batch.size(), 1u);
}

TEST(FlowEventStreamTest, AFullBufferDropsItsOldestEvents) {
    FlowEventStream stream(
        FlowEventStream::defaultCapacity, [] {}, [] {});
    for (uint64_t i = 0; i < 10000; ++i) stream.yield(numbered(i));
    EXPECT_EQ(stream.dropped(), 1808u);

    std::vector<FlowEvent> batch;
    while (stream.take(batch, 1000) > 0) {
    }
    ASSERT_EQ(batch.size(), 8192u);
    const std::vector<uint64_t> numbers = numbersOf(batch);
    for (size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], 1808 + i);

    // Room again, and order kept across the ring's end.
    batch.clear();
    for (uint64_t i = 0; i < 5; ++i) stream.yield(numbered(20000 + i));
    EXPECT_EQ(stream.take(batch, 100), 5u);
    EXPECT_EQ(numbersOf(batch), (std::vector<uint64_t>{20000, 20001, 20002, 20003, 20004}));
    EXPECT_EQ(stream.dropped(), 1808u);
}

}  // namespace
}  // namespace tovrin
