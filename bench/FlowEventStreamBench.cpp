// The flow events on their way into the traffic history, through the runtime as the filter
// builds it: the yield a flow callback pays while consumer passes fold events on the scheduler's
// workers, and how many events a consumer pass folds into the aggregator per second.
//
// Events are a realistic mix: verdicts and byte reports of 64 apps to 2,000 hosts within one
// hour, for two owners. They are made before the timed part, which holds the yields (or the pass)
// alone.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "TovrinFilter/FilterRuntime.h"
#include "TovrinPlatform/system/BundleSettings.h"
#include "TovrinPlatform/system/LinuxFileSystem.h"
#include "TovrinPlatform/system/LinuxScheduler.h"
#include "TovrinPlatform/testing/CapturingLogSink.h"
#include "TovrinPlatform/testing/FakeHttpsClient.h"
#include "TovrinPlatform/testing/ManualClock.h"
#include "TovrinPlatform/testing/ManualQueue.h"
#include "TovrinPlatform/testing/ManualScheduler.h"
#include "TovrinPlatform/testing/TemporaryFolder.h"

namespace {

using namespace tovrin;

// Event i of the mix: every third a verdict, the others byte reports of recent flows.
FlowEvent eventNumber(uint64_t i, Date hourStart) {
    UUID flow;
    const uint64_t flowNumber = i / 3;
    for (int b = 0; b < 8; ++b)
        flow.bytes[static_cast<size_t>(b)] = static_cast<uint8_t>(flowNumber >> (8 * b));
    const Date at = hourStart + static_cast<double>(i % 3000);
    if (i % 3 == 0) {
        const uint64_t app = flowNumber % 64;
        return FlowEvent::decided({.flow = flow,
                                   .app = AppIdentity(AppIdentity::Signer::team("ABCDE12345"),
                                                      "com.example.app" + std::to_string(app)),
                                   .host = "host" + std::to_string(flowNumber % 2000) + ".example.com",
                                   .hostIsAddress = false,
                                   .blocked = flowNumber % 10 == 0,
                                   .at = at,
                                   .version = "1." + std::to_string(app % 4),
                                   .blockedByList = std::nullopt,
                                   .cause = std::nullopt,
                                   .owner = flowNumber % 2 ? 501u : 0u});
    }
    return FlowEvent::bytes(
        {.flow = flow, .inbound = 1000 * i, .outbound = 300 * i, .closed = i % 3 == 2, .at = at});
}

std::vector<FlowEvent> mix(size_t count, uint64_t first) {
    std::vector<FlowEvent> events;
    events.reserve(count);
    for (size_t i = 0; i < count; ++i) events.push_back(eventNumber(first + i, 790000000.0));
    return events;
}

// A runtime over a temporary folder; only its scheduler differs between the two benchmarks.
struct Runtime {
    explicit Runtime(Scheduler& scheduler)
        : runtime(FilterRuntime::Platform{clock, listQueue, scheduler, log, storage, bundle, https}) {}

    TemporaryFolder folder;
    LinuxFileSystem files;
    ApplicationSupport storage{files, folder.path()};
    CapturingLogSink sink;
    LogHandles log{sink};
    BundleSettings bundle;
    ManualQueue listQueue;
    FakeHttpsClient https;
    ManualClock clock;
    FilterRuntime runtime;
};

std::unique_ptr<LinuxScheduler> sharedScheduler;
std::unique_ptr<Runtime> shared;

void startShared() {
    sharedScheduler = std::make_unique<LinuxScheduler>(2);
    shared = std::make_unique<Runtime>(*sharedScheduler);
}
void stopShared(benchmark::State& state) {
    state.counters["dropped"] = static_cast<double>(shared->runtime.events().dropped());
    sharedScheduler.reset();  // joins the workers before the runtime goes
    shared.reset();
}

// Producers yield while passes run on the workers of a Linux scheduler, folding what they take.
// Between rounds of 4096 events (untimed) the consumer catches up, as it does between bursts in
// the filter, so the yields meet a running consumer and a buffer with room.
void yieldWithARunningConsumer(benchmark::State& state) {
    startShared();
    constexpr size_t round = 4096;
    std::vector<FlowEvent> events = mix(round, 0);
    const uint64_t start = shared->runtime.trafficRevision().current();
    uint64_t yielded = 0;
    size_t next = 0;
    for (auto _ : state) {
        if (next == events.size()) {
            state.PauseTiming();
            while (shared->runtime.trafficRevision().current() - start < yielded) {
            }
            events = mix(round, yielded);
            next = 0;
            state.ResumeTiming();
        }
        shared->runtime.events().yield(std::move(events[next++]));
        ++yielded;
    }
    stopShared(state);
}
BENCHMARK(yieldWithARunningConsumer);

// Producers on several threads yield without pause, far faster than any consumer folds: nearly
// every yield also drops (and frees) the oldest waiting event.
void yieldUnderOverload(benchmark::State& state) {
    if (state.thread_index() == 0) startShared();
    constexpr size_t batch = 65536;
    const uint64_t thread = static_cast<uint64_t>(state.thread_index()) << 32;
    std::vector<FlowEvent> events = mix(batch, thread);
    size_t next = 0;
    for (auto _ : state) {
        if (next == events.size()) {
            state.PauseTiming();
            events = mix(batch, thread + static_cast<uint64_t>(state.iterations()));
            next = 0;
            state.ResumeTiming();
        }
        shared->runtime.events().yield(std::move(events[next++]));
    }
    if (state.thread_index() == 0) stopShared(state);
}
BENCHMARK(yieldUnderOverload)->Threads(1)->Threads(4);

// One consumer pass over a full buffer of 8192 events: each applied to the aggregator and
// counted in the traffic revision.
void consumerFolding(benchmark::State& state) {
    ManualClock clock;
    ManualScheduler scheduler(clock);
    Runtime harness(scheduler);
    uint64_t first = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (FlowEvent& event : mix(FilterRuntime::eventCapacity, first))
            harness.runtime.events().yield(std::move(event));
        first += FilterRuntime::eventCapacity;
        state.ResumeTiming();
        scheduler.runReady();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(FilterRuntime::eventCapacity));
}
BENCHMARK(consumerFolding)->Unit(benchmark::kMillisecond);

}  // namespace
