#include <gtest/gtest.h>

#include <vector>

#include "TovrinCore/flow/AllowedQUICFlows.h"
#include "tests/concurrency/RunAtOnce.h"

namespace tovrin {
namespace {

// The callbacks of different flows change the watch at once, each in place under its shard's
// lock: none loses another's change, and a reader never sees a flight half added.
TEST(AllowedQUICFlowsConcurrency, ConcurrentWatchersOfDifferentFlowsAllLand) {
    AllowedQUICFlows watched;
    constexpr size_t threadCount = 4;
    constexpr size_t flowsPerThread = 200;  // together below every shard's part
    const auto flows = test::flowsOfEach(threadCount, flowsPerThread);
    auto flight = [](size_t thread) {
        const auto id = static_cast<uint8_t>(thread);
        return AllowedQUICFlows::ReadFlight{{id, id, id, id}, {id}, QUICInitialKeys::Version::v1, std::nullopt, {0, 1}};
    };
    test::runAtOnce(threadCount, [&](size_t t) {
        const std::vector<AllowedQUICFlows::ReadFlight> read = {flight(t)};
        for (const UUID& flow : flows[t]) {
            watched.watch(flow, {});
            watched.watch(flow, read);
            // Watched and forgotten again, to race forgets against watches as well.
            const UUID scratch = UUID::random();
            watched.watch(scratch, read);
            EXPECT_TRUE(watched.forget(scratch));
            // Another thread's flow, read while it may be changed.
            if (const auto other = watched.readFlights(flows[(t + 1) % threadCount][0])) {
                EXPECT_LE(other->size(), 1u);
            }
        }
    });
    size_t kept = 0;
    for (size_t t = 0; t < threadCount; ++t) {
        for (const UUID& flow : flows[t]) {
            const auto read = watched.readFlights(flow);
            if (!read) continue;  // let go for a newer flow of its shard
            ++kept;
            EXPECT_EQ(*read, std::vector<AllowedQUICFlows::ReadFlight>{flight(t)});
        }
    }
    EXPECT_GT(kept, threadCount * flowsPerThread / 2);
}

}  // namespace
}  // namespace tovrin
