#include <gtest/gtest.h>

#include <vector>

#include "TovrinCore/flow/PendingFlowData.h"
#include "tests/concurrency/RunAtOnce.h"

namespace tovrin {
namespace {

// Writers for different flows racing on the same table must not lose each other's entries: each
// compare-exchange retry applies its change to the newest table.
TEST(PendingFlowDataConcurrency, ConcurrentWritersOfDifferentFlowsAllLand) {
    PendingFlowData pending;
    constexpr size_t threadCount = 4;
    constexpr size_t flowsPerThread = 40;  // together below the table's limit
    const auto flows = test::flowsOfEach(threadCount, flowsPerThread);
    test::runAtOnce(threadCount, [&](size_t t) {
        const PendingFlowData::Gathered data{std::vector<uint8_t>(10 + t, static_cast<uint8_t>(t)), {10 + t}};
        for (const UUID& flow : flows[t]) {
            pending.keep(data, flow, static_cast<uint32_t>(t));
            // Held and discarded again, to race discards against keeps as well.
            const UUID scratch = UUID::random();
            pending.keep(data, scratch, static_cast<uint32_t>(t));
            pending.discard(scratch);
        }
    });
    for (size_t t = 0; t < threadCount; ++t) {
        for (const UUID& flow : flows[t]) {
            const auto joined =
                pending.accumulated(flow, static_cast<int64_t>(10 + t), std::vector<uint8_t>{0});
            ASSERT_TRUE(joined);
            EXPECT_EQ(joined->bytes[0], t);
        }
    }
}

// Writers racing past the store's bound let go of other flows one at a time: the bound holds, and
// every flow is either held or remembered as let go, never lost unremembered.
TEST(PendingFlowDataConcurrency, WritersPastTheBoundLetGoOfFlowsOneAtATime) {
    PendingFlowData pending;
    constexpr size_t threadCount = 4;
    constexpr size_t flowsPerThread = PendingFlowData::maxFlows / 2;
    const auto flows = test::flowsOfEach(threadCount, flowsPerThread);
    test::runAtOnce(threadCount, [&](size_t t) {
        const PendingFlowData::Gathered data{std::vector<uint8_t>(3, 0x16), {3}};
        for (const UUID& flow : flows[t]) {
            pending.keep(data, flow, 501);
            EXPECT_NE(pending.held(flow), nullptr);
        }
    });
    size_t held = 0;
    for (const auto& own : flows) {
        for (const UUID& flow : own) {
            if (pending.held(flow) != nullptr) {
                ++held;
            } else {
                EXPECT_TRUE(pending.evicted(flow));
            }
        }
    }
    EXPECT_EQ(held, PendingFlowData::maxFlows);
}

}  // namespace
}  // namespace tovrin
