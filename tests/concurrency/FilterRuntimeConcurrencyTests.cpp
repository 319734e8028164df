#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "TovrinFilter/FilterRuntime.h"
#include "TovrinPlatform/system/LinuxScheduler.h"
#include "TovrinPlatform/testing/FakeHttpsClient.h"
#include "TovrinPlatform/testing/ManualQueue.h"
#include "tests/filter/FilterStorageFixture.h"
#include "tests/support/FilterBundle.h"
#include "tests/traffic/FlowEvents.h"

namespace tovrin {
namespace {

using FilterRuntimeConcurrencyTest = FilterStorageFixture;

// The runtime's event consumer on a Linux scheduler, as in the filter: flow callbacks on several
// threads yield while its passes (one due soon after an idle spell, one started at once when a
// burst fills a quarter of the buffer first) apply the events to the history. Every event is
// applied once or counted as dropped, and no two passes overlap: the consumer's batch and the
// aggregator are plain memory, so an overlap is a race ThreadSanitizer reports (or, outside it, a
// heap the allocator finds corrupted).
TEST_F(FilterRuntimeConcurrencyTest, EventsFromManyThreadsAreAppliedOnceByOnePassAtATime) {
    constexpr uint64_t producers = 4;
    constexpr uint64_t perProducer = 20000;
    ManualQueue listQueue;
    FakeHttpsClient https;
    const BundleSettings bundle = test::filterBundle();
    auto scheduler = std::make_unique<LinuxScheduler>(3);
    FilterRuntime runtime({clock, listQueue, *scheduler, log, support, bundle, https});
    const uint64_t before = runtime.trafficRevision().current();

    for (int round = 0; round < 3; ++round) {
        std::vector<std::thread> threads;
        for (uint64_t p = 0; p < producers; ++p) {
            threads.emplace_back([&runtime, p] {
                // Reports of flows the history does not know: each applied one only counts.
                for (uint64_t i = 1; i <= perProducer; ++i)
                    runtime.events().yield(test::bytes(p * perProducer + i, i, p, 1700000000));
            });
        }
        for (auto& thread : threads) thread.join();
        runtime.events().waitUntilConsumed();
        EXPECT_EQ(runtime.trafficRevision().current() - before + runtime.events().dropped(),
                  (round + 1) * producers * perProducer);
    }
    scheduler.reset();  // its workers end before the runtime they work for
}

}  // namespace
}  // namespace tovrin
