// The flow path's one query, decide, on a snapshot of realistic size: 8 lists with about 1,000,000
// names in all, 1,000 unconditional rules over 100 apps, 64 conditionals, and a policy with
// 50,000 blocked and 50,000 allowed domains. Two sets of flows of one mix (listed, policy, rule and
// unknown hosts, and flows without a name): a ring of 4,096 flows decided over and over, whose
// paths through the snapshot stay in the caches (the cost of the work itself), and a stream of
// 2,000,000 distinct flows each decided once per pass, as a busy machine meets them (the cost
// with the memory it reaches). Both report the spread of single calls. Also
// the cost of the write that users wait for: compiling a new snapshot after a rules write, with
// those lists and that policy installed.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "TovrinCore/policy/FilterState.h"
#include "TovrinCore/policy/RuleSnapshot.h"
#include "bench/PerCallTimes.h"
#include "bench/RealisticIndex.h"
#include "bench/UsableCPUs.h"

// Every heap allocation of the process is counted, so that the benchmark can show that decide
// makes none.
namespace {
std::atomic<uint64_t> allocations{0};
}

// The replaced operators pair malloc with free themselves; the compiler cannot see that pairing.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete[](void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    std::free(memory);
}
#pragma GCC diagnostic pop

namespace tovrin {
namespace {

using bench::appCount;
using bench::appNumber;
using bench::mixedHosts;
using bench::World;
using bench::world;

// Flows as decide takes them; hosts point into the set's one buffer, apps into its table of
// identities (the filter, too, keeps one identity per app and hands out references to it).
struct Flow {
    const AppIdentity* app = nullptr;
    std::optional<std::string_view> host;
    std::optional<IPAddress> address;
    std::optional<uint16_t> port;
};

struct FlowSet {
    std::vector<AppIdentity> apps;
    std::string pool;
    std::vector<Flow> flows;

    FlowSet() {
        for (size_t i = 0; i < appCount + 20; ++i) apps.push_back(appNumber(i));
        apps.emplace_back(AppIdentity::Signer::apple(), "com.apple.Safari");
    }

    // Most apps with rules, some Apple-signed, some unidentified.
    const AppIdentity* anyApp(std::mt19937_64& random) const {
        switch (random() % 10) {
            case 0:
                return &apps.back();
            case 1:
                return nullptr;
            default:
                return &apps[random() % (appCount + 20)];
        }
    }

    // Takes the hosts (none for an empty text) in a shuffled order into the buffer.
    void add(std::vector<std::string> hosts, uint64_t seed) {
        std::mt19937_64 random(seed);
        std::shuffle(hosts.begin(), hosts.end(), random);
        size_t bytes = 0;
        for (const auto& host : hosts) bytes += host.size();
        pool.reserve(bytes);
        for (const auto& host : hosts) pool += host;
        size_t at = 0;
        flows.reserve(hosts.size());
        for (const auto& host : hosts) {
            Flow flow;
            flow.app = anyApp(random);
            if (!host.empty()) flow.host = std::string_view(pool.data() + at, host.size());
            at += host.size();
            flow.address = IPAddress::v4(0x0A000000u + static_cast<uint32_t>(random() % (1u << 24)));
            flow.port = random() % 4 ? 443 : 1000 + random() % 1100;
            flows.push_back(flow);
        }
    }
};

// The ring: 4,096 flows of the mix, whose paths through the snapshot stay in the caches.
const FlowSet& ring() {
    static const FlowSet set = [] {
        FlowSet made;
        made.add(mixedHosts(4096, 7), 8);
        return made;
    }();
    return set;
}

// The stream: 2,000,000 distinct flows of the same mix, so that the pair shows what reaching
// memory costs.
constexpr size_t streamLength = 2'000'000;

const FlowSet& stream() {
    static const FlowSet set = [] {
        FlowSet made;
        made.add(mixedHosts(streamLength, 17), 18);
        return made;
    }();
    return set;
}

const std::shared_ptr<const RuleSnapshot>& snapshot() {
    static const auto compiled = [] {
        const World& w = world();
        auto lists = std::make_shared<const CompiledBlocklists>(w.lists);
        return std::make_shared<const RuleSnapshot>(w.ruleSet(1'000, 1), lists, AppIdentitySet{},
                                                    AppIdentitySet{}, w.policy);
    }();
    return compiled;
}

// Each call timed alone: its spread (p50, p99, p99.9, with the timer's own cost taken off) and
// its heap allocations, counted around the call only (the benchmark's loop allocates a little
// when it starts and stops, which would otherwise show as a small fraction per call). A decision
// holds list ids of up to 23 bytes inline, so allocations stay at zero.
void decidePerCall(benchmark::State& state, const FlowSet& set) {
    const RuleSnapshot& index = *snapshot();
    const std::vector<Flow>& flows = set.flows;
    tovrin::bench::PerCallTimes times(static_cast<size_t>(state.max_iterations));
    size_t next = 0;
    uint64_t made = 0;
    for (auto _ : state) {
        const Flow& flow = flows[next];
        if (++next == flows.size()) next = 0;
        const uint64_t before = allocations.load(std::memory_order_relaxed);
        const Decision decision =
            times.time([&] { return index.decide(flow.app, flow.host, flow.address, flow.port); });
        benchmark::DoNotOptimize(decision);
        made += allocations.load(std::memory_order_relaxed) - before;
    }
    times.report(state);
    state.counters["allocs/call"] =
        benchmark::Counter(static_cast<double>(made) / static_cast<double>(state.iterations()));
}

void BM_DecideRing(benchmark::State& state) {
    decidePerCall(state, ring());
}
BENCHMARK(BM_DecideRing);

// One pass over the stream per run.
void BM_DecideStream(benchmark::State& state) {
    decidePerCall(state, stream());
}
BENCHMARK(BM_DecideStream)->Iterations(streamLength);

// Decisions per second over the ring with several threads deciding on one snapshot at once.
void BM_DecideRingThroughput(benchmark::State& state) {
    if (bench::skipWithoutCores(state)) return;
    const RuleSnapshot& index = *snapshot();
    const std::vector<Flow>& flows = ring().flows;
    size_t next = static_cast<size_t>(state.thread_index()) * 997;
    for (auto _ : state) {
        const Flow& flow = flows[next++ & (flows.size() - 1)];
        benchmark::DoNotOptimize(index.decide(flow.app, flow.host, flow.address, flow.port));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecideRingThroughput)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

// As the flow path calls it: one load of the published snapshot from the filter state's cell per
// flow, then the decision.
void BM_DecideThroughFilterState(benchmark::State& state) {
    if (bench::skipWithoutCores(state)) return;
    static FilterState* const filter = [] {
        const World& w = world();
        auto* made = new FilterState(w.ruleSet(1'000, 1), AppIdentitySet{}, AppIdentitySet{}, 0,
                                     [](const RuleSet&) { return true; });
        made->setLists(CompiledBlocklists(w.lists));
        made->setPolicy(w.policy);
        return made;
    }();
    const std::vector<Flow>& flows = ring().flows;
    size_t next = static_cast<size_t>(state.thread_index()) * 997;
    for (auto _ : state) {
        const Flow& flow = flows[next++ & (flows.size() - 1)];
        benchmark::DoNotOptimize(filter->rules().load()->decide(flow.app, flow.host, flow.address, flow.port));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecideThroughFilterState)->Threads(1)->Threads(8)->UseRealTime();

// A rules write as the control interface makes it, with the lists and the policy installed:
// the hook, the compilation of the rules and the publication, all under the writers' lock.
void BM_CompileAfterRulesWrite(benchmark::State& state) {
    const World& w = world();
    const size_t unconditional = static_cast<size_t>(state.range(0)) - RuleSnapshot::maxConditionalRules;
    FilterState filter(RuleSet({}, false), AppIdentitySet{}, AppIdentitySet{}, 0,
                       [](const RuleSet&) { return true; });
    filter.setLists(CompiledBlocklists(w.lists));
    filter.setPolicy(w.policy);
    const RuleSet ruleSets[2] = {w.ruleSet(unconditional, 1), w.ruleSet(unconditional, 2)};
    size_t next = 0;
    for (auto _ : state) {
        state.PauseTiming();
        RuleSet ruleSet = ruleSets[next++ % 2];
        state.ResumeTiming();
        benchmark::DoNotOptimize(filter.setRules(std::move(ruleSet), std::nullopt, 0));
    }
}
BENCHMARK(BM_CompileAfterRulesWrite)->Arg(1'064)->Arg(5'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovrin
