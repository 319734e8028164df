// The flow path's one query, decide, on a snapshot of realistic size: 8 lists with about 1,000,000
// names in all, 1,000 unconditional rules over 100 apps, 64 conditionals, and a policy with
// 50,000 blocked and 50,000 allowed domains. Two sets of flows: a ring of 4,096 flows decided
// over and over, whose paths through the snapshot stay in the caches (the cost of the work
// itself), and a stream of 2,000,000 distinct flows each decided once per pass, as a busy machine
// meets them (the cost with the memory it reaches). Both report the spread of single calls. Also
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

#include <sched.h>

#include "TovrinCore/policy/FilterState.h"
#include "TovrinCore/policy/RuleSnapshot.h"
#include "bench/PerCallTimes.h"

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

constexpr size_t listCount = 8;
constexpr size_t namesPerList = 125'000;
constexpr size_t appCount = 100;
constexpr size_t policyDomains = 50'000;
const char* const catalogIDs[] = {"pomvel-light", "pomvel-pro", "vesk-small", "pomvel-microsoft"};

const char* const topLabels[] = {"com", "net", "org", "io", "de", "co.uk", "fr", "info", "app", "dev"};

std::string label(std::mt19937_64& random) {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string text;
    const size_t length = 4 + random() % 9;
    for (size_t i = 0; i < length; ++i) text += letters[random() % 36];
    return text;
}

// A registrable name, or a subdomain of one, under a common top label.
std::string name(std::mt19937_64& random) {
    std::string text = label(random) + "." + topLabels[random() % std::size(topLabels)];
    if (random() % 3 == 0) text = label(random) + "." + text;
    return text;
}

AppIdentity appNumber(size_t i) {
    return AppIdentity(AppIdentity::Signer::team("TEAM" + std::to_string(100000 + i % 20)),
                       "com.vendor" + std::to_string(i) + ".app");
}

struct World {
    std::vector<Blocklist> lists;
    std::vector<std::string> listIDs;
    OrganizationPolicy policy;
    std::vector<std::string> ruleDomains;

    World() {
        std::mt19937_64 random(42);
        for (size_t list = 0; list < listCount; ++list) {
            // Ids as installed lists have them: catalogue ids and custom ids of up to 20 bytes.
            Blocklist blocklist{list < 4 ? catalogIDs[list] : "custom-" + label(random) + label(random), {}};
            blocklist.domains.reserve(namesPerList);
            for (size_t i = 0; i < namesPerList; ++i) blocklist.domains.push_back(name(random));
            listIDs.push_back(blocklist.id);
            lists.push_back(std::move(blocklist));
        }
        for (size_t i = 0; i < policyDomains; ++i) policy.blockedDomains.push_back(name(random));
        for (size_t i = 0; i < policyDomains; ++i) policy.allowedDomains.push_back(name(random));
        policy.requiredBlocklists = {listIDs[0], listIDs[1]};
        for (size_t i = 0; i < 2'000; ++i) ruleDomains.push_back(name(random));
    }

    // unconditional rules spread over the apps (one in ten for all of an app's traffic), then 64
    // conditionals on ports and networks; every list enabled, one more per app for some apps.
    RuleSet ruleSet(size_t unconditional, uint64_t seed) const {
        std::mt19937_64 random(seed);
        std::vector<Rule> rules;
        for (size_t i = 0; i < unconditional; ++i) {
            const auto action = random() % 2 ? RuleAction::allow : RuleAction::block;
            std::optional<std::string> domain;
            if (i % 10 != 0) domain = ruleDomains[random() % ruleDomains.size()];
            rules.emplace_back(appNumber(i % appCount), std::nullopt, domain, std::nullopt, std::nullopt,
                               action, std::nullopt, std::nullopt);
        }
        for (size_t i = 0; i < RuleSnapshot::maxConditionalRules; ++i) {
            const auto action = i % 3 ? RuleAction::allow : RuleAction::block;
            if (i % 2) {
                const auto network = IPNetwork::make(IPAddress::v4(0x0A000000u + (uint32_t(i) << 16)), 16);
                rules.emplace_back(appNumber(i), std::nullopt, std::nullopt, network, std::nullopt, action,
                                   std::nullopt, std::nullopt);
            } else {
                rules.emplace_back(std::nullopt, std::nullopt, ruleDomains[i], std::nullopt,
                                   PortRange::make(uint16_t(1000 + i), uint16_t(2000 + i)), action,
                                   std::nullopt, std::nullopt);
            }
        }
        std::vector<AppListRule> appLists;
        for (size_t i = 0; i < appCount; i += 5) appLists.emplace_back(appNumber(i), listIDs[2 + i % 6]);
        return RuleSet(std::move(rules), std::nullopt, std::vector<std::string>{listIDs[2], listIDs[3]},
                       std::move(appLists), std::nullopt);
    }
};

const World& world() {
    static const World built;
    return built;
}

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

// The ring: hosts on the lists, in the policy, under rule domains and unknown.
const FlowSet& ring() {
    static const FlowSet set = [] {
        const World& w = world();
        std::mt19937_64 random(7);
        std::vector<std::string> hosts;
        for (size_t i = 0; i < 4096; ++i) {
            switch (random() % 5) {
                case 0: {
                    const auto& list = w.lists[random() % w.lists.size()].domains;
                    hosts.push_back("cdn." + list[random() % list.size()]);
                    break;
                }
                case 1:
                    hosts.push_back(w.policy.allowedDomains[random() % policyDomains]);
                    break;
                case 2:
                    hosts.push_back("api." + w.ruleDomains[random() % w.ruleDomains.size()]);
                    break;
                default: {
                    std::mt19937_64 unknown(random());
                    hosts.push_back("www." + name(unknown));
                    break;
                }
            }
        }
        FlowSet made;
        made.add(std::move(hosts), 8);
        return made;
    }();
    return set;
}

// The texts joined by appending (GCC 12 warns wrongly on literals joined to temporaries).
std::string joined(std::initializer_list<std::string_view> parts) {
    std::string text;
    for (const auto part : parts) text += part;
    return text;
}

// The stream: 2,000,000 distinct flows. A quarter name a listed name or a subdomain of one, a
// tenth a policy domain or below one, a tenth a host below a rule domain, two fifths an unlisted
// name, and the rest carry no name at all (decided by address and port).
constexpr size_t streamLength = 2'000'000;

const FlowSet& stream() {
    static const FlowSet set = [] {
        const World& w = world();
        std::mt19937_64 random(17);
        std::vector<std::string> hosts;
        hosts.reserve(streamLength);
        std::vector<const std::string*> listed;
        for (const auto& list : w.lists) {
            for (const auto& domain : list.domains) listed.push_back(&domain);
        }
        std::shuffle(listed.begin(), listed.end(), random);
        for (size_t i = 0; i < streamLength / 4; ++i) {
            hosts.push_back(i % 2 ? *listed[i] : joined({"cdn", std::to_string(i % 7), ".", *listed[i]}));
        }
        for (size_t i = 0; i < streamLength / 10; ++i) {
            const auto& domains = i % 2 ? w.policy.allowedDomains : w.policy.blockedDomains;
            const std::string& domain = domains[(i / 2) % policyDomains];
            hosts.push_back(i < 2 * policyDomains ? domain : joined({"s", std::to_string(i), ".", domain}));
        }
        for (size_t i = 0; i < streamLength / 10; ++i) {
            hosts.push_back(joined({"h", std::to_string(i), ".", w.ruleDomains[i % w.ruleDomains.size()]}));
        }
        for (size_t i = 0; i < streamLength * 2 / 5; ++i) {
            std::string host = name(random);
            hosts.push_back(i % 2 ? host : joined({"www.", host}));
        }
        hosts.resize(streamLength);  // the rest without a name
        FlowSet made;
        made.add(std::move(hosts), 18);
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

// The CPUs this process may run on: threads beyond them only take turns on the same cores, and a
// figure measured so says nothing about scaling.
int usableCPUs() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
    return CPU_COUNT(&set);
}

bool skipWithoutCores(benchmark::State& state) {
    const int cpus = usableCPUs();
    state.counters["cpus"] = benchmark::Counter(cpus, benchmark::Counter::kAvgThreads);
    if (state.threads() <= cpus) return false;
    state.SkipWithError(("needs " + std::to_string(state.threads()) + " usable CPUs, this process has " +
                         std::to_string(cpus))
                            .c_str());
    return true;
}

// Decisions per second over the ring with several threads deciding on one snapshot at once.
void BM_DecideRingThroughput(benchmark::State& state) {
    if (skipWithoutCores(state)) return;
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
    if (skipWithoutCores(state)) return;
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
