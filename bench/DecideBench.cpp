// The flow path's one query, decide, on a snapshot of realistic size: 8 lists with about 1,000,000
// names in all, 1,000 unconditional rules over 100 apps, 64 conditionals, and a policy with
// 50,000 blocked and 50,000 allowed domains. Also the cost of the write that users wait for:
// compiling a new snapshot after a rules write, with those lists and that policy installed.

#include <benchmark/benchmark.h>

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

struct Flow {
    std::optional<AppIdentity> app;
    std::optional<std::string> host;
    std::optional<IPAddress> address;
    std::optional<uint16_t> port;
};

// A mix of flows: hosts on the lists, in the policy, under rule domains and unknown; most apps
// with rules, some Apple-signed, some unidentified.
std::vector<Flow> flows() {
    const World& w = world();
    std::mt19937_64 random(7);
    std::vector<Flow> out;
    for (size_t i = 0; i < 4096; ++i) {
        Flow flow;
        switch (random() % 10) {
            case 0:
                flow.app = AppIdentity(AppIdentity::Signer::apple(), "com.apple.Safari");
                break;
            case 1:
                break;
            default:
                flow.app = appNumber(random() % (appCount + 20));
                break;
        }
        switch (random() % 5) {
            case 0: {
                const auto& list = w.lists[random() % w.lists.size()].domains;
                flow.host = "cdn." + list[random() % list.size()];
                break;
            }
            case 1:
                flow.host = w.policy.allowedDomains[random() % policyDomains];
                break;
            case 2:
                flow.host = "api." + w.ruleDomains[random() % w.ruleDomains.size()];
                break;
            default: {
                std::mt19937_64 unknown(random());
                flow.host = "www." + name(unknown);
                break;
            }
        }
        flow.address = IPAddress::v4(0x0A000000u + static_cast<uint32_t>(random() % (1u << 24)));
        flow.port = random() % 4 ? 443 : 1000 + random() % 1100;
        out.push_back(std::move(flow));
    }
    return out;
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

void BM_Decide(benchmark::State& state) {
    const RuleSnapshot& index = *snapshot();
    static const std::vector<Flow> cases = flows();
    size_t next = static_cast<size_t>(state.thread_index()) * 997;
    // Counted around each call only: the benchmark's own loop allocates a little when it starts and
    // stops, which would otherwise show as a small fraction per call.
    uint64_t made = 0;
    for (auto _ : state) {
        const Flow& flow = cases[next++ & (cases.size() - 1)];
        const AppIdentity* app = flow.app ? &*flow.app : nullptr;
        std::optional<std::string_view> host;
        if (flow.host) host = *flow.host;
        const uint64_t before = allocations.load(std::memory_order_relaxed);
        benchmark::DoNotOptimize(index.decide(app, host, flow.address, flow.port));
        made += allocations.load(std::memory_order_relaxed) - before;
    }
    state.SetItemsProcessed(state.iterations());
    if (state.threads() == 1) {
        // A decision holds list ids of up to 23 bytes inline, so this stays at zero.
        state.counters["allocs/call"] =
            benchmark::Counter(static_cast<double>(made) / static_cast<double>(state.iterations()));
    }
}
BENCHMARK(BM_Decide)->Repetitions(9)->ReportAggregatesOnly(true)->Threads(1);
BENCHMARK(BM_Decide)->Repetitions(3)->ReportAggregatesOnly(true)->Threads(2)->UseRealTime();
BENCHMARK(BM_Decide)->Repetitions(3)->ReportAggregatesOnly(true)->Threads(8)->UseRealTime();

// As the flow path calls it: one load of the published snapshot from the filter state's cell per
// flow, then the decision.
void BM_DecideThroughFilterState(benchmark::State& state) {
    static FilterState* const filter = [] {
        const World& w = world();
        auto* made = new FilterState(w.ruleSet(1'000, 1), AppIdentitySet{}, AppIdentitySet{}, 0,
                                     [](const RuleSet&) { return true; });
        made->setLists(CompiledBlocklists(w.lists));
        made->setPolicy(w.policy);
        return made;
    }();
    static const std::vector<Flow> cases = flows();
    size_t next = static_cast<size_t>(state.thread_index()) * 997;
    for (auto _ : state) {
        const Flow& flow = cases[next++ & (cases.size() - 1)];
        std::optional<std::string_view> host;
        if (flow.host) host = *flow.host;
        benchmark::DoNotOptimize(
            filter->rules().load()->decide(flow.app ? &*flow.app : nullptr, host, flow.address, flow.port));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecideThroughFilterState)->Repetitions(3)->ReportAggregatesOnly(true)->Threads(1);
BENCHMARK(BM_DecideThroughFilterState)->Repetitions(3)->ReportAggregatesOnly(true)->Threads(8)->UseRealTime();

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
