#include <gtest/gtest.h>

#include <cstdint>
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

TEST(FlowEventStreamTest, WakesTheConsumerOnceForEachIdleSpell) {
    int wakes = 0;
    FlowEventStream stream(8, [&] { ++wakes; });
    std::vector<FlowEvent> batch;
    EXPECT_EQ(stream.take(batch, 4), 0u);

    for (uint64_t i = 1; i <= 3; ++i) stream.yield(numbered(i));
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(stream.take(batch, 2), 2u);
    stream.yield(numbered(4));  // the pass still runs: no second wake
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(stream.take(batch, 8), 2u);
    EXPECT_EQ(numbersOf(batch), (std::vector<uint64_t>{1, 2, 3, 4}));

    EXPECT_EQ(stream.take(batch, 8), 0u);  // the pass ends: the consumer is idle
    stream.yield(numbered(5));
    EXPECT_EQ(wakes, 2);
}

TEST(FlowEventStreamTest, AFullBufferDropsItsOldestEvents) {
    FlowEventStream stream(FlowEventStream::defaultCapacity, [] {});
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
