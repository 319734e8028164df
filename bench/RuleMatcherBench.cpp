// The rule matcher and rule resolution as their callers use them: rule resolution, which the
// companion app asks which of several rules wins for a flow, tests every rule's matcher and
// compares every matching block with every matching allow; counting rule usage over recorded
// traffic tests matchers one by one. The filter's flow path runs neither: decide tests its
// conditional rules inside the compiled rule snapshot (DecideBench measures that).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "TovrinCore/rules/RuleResolution.h"

namespace {

using namespace tovrin;

const AppIdentity kApp(AppIdentity::Signer::team("ABCDE12345"), "com.example.browser");

// Rules limited to networks and port ranges, for one app, its signer or every app.
std::vector<RuleMatcher> limitedRules(size_t count) {
    std::vector<RuleMatcher> out;
    for (size_t i = 0; out.size() < count; ++i) {
        const auto n = std::to_string(i % 250);
        std::optional<AppIdentity> app;
        std::optional<AppIdentity::Signer> signer;
        if (i % 3 == 0) app = AppIdentity(kApp.signer, "com.example.app" + n);
        if (i % 3 == 1) signer = AppIdentity::Signer::team("TEAM" + n);
        const Rule rule(app, signer, std::nullopt, IPNetwork::fromText("10." + n + ".0.0/16"),
                        PortRange::make(static_cast<uint16_t>(1000 + i), static_cast<uint16_t>(2000 + i)),
                        RuleAction::block, std::nullopt, std::nullopt);
        out.push_back(*RuleMatcher::fromRule(rule));
    }
    return out;
}

// 64 matchers tested against one flow, one by one through RuleMatcher::matches.
void BM_MatchOneByOne(benchmark::State& state) {
    const auto matchers = limitedRules(static_cast<size_t>(state.range(0)));
    const std::optional<AppIdentity> app = kApp;
    const std::optional<IPAddress> address = IPAddress::fromText("10.200.1.1");
    for (auto _ : state) {
        size_t hits = 0;
        for (const auto& matcher : matchers)
            hits += matcher.matches(app, "www.example.com", address, 1500) ? 1 : 0;
        benchmark::DoNotOptimize(hits);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MatchOneByOne)->Arg(64);

// Half blocks, half allows, all matching one flow: the worst case of the pairwise comparison.
void BM_ResolveAllMatching(benchmark::State& state) {
    std::vector<RuleResolution::Entry> entries;
    const auto count = static_cast<size_t>(state.range(0));
    for (size_t i = 0; i < count; ++i) {
        static const char* const domains[] = {"example.com", "d0.example.com", "d1.d0.example.com",
                                              "d2.d1.d0.example.com"};
        const std::string domain = domains[i % 4];
        const Rule rule(i % 2 ? std::optional<AppIdentity>(kApp) : std::nullopt, std::nullopt, domain,
                        std::nullopt,
                        PortRange::make(static_cast<uint16_t>(i), static_cast<uint16_t>(1000 + i)),
                        i % 2 ? RuleAction::allow : RuleAction::block, std::nullopt, std::nullopt);
        entries.push_back({*RuleMatcher::fromRule(rule), rule.action});
    }
    const std::optional<AppIdentity> app = kApp;
    for (auto _ : state) {
        auto result = RuleResolution::decide(entries, app, "d2.d1.d0.example.com", std::nullopt, 999);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_ResolveAllMatching)->Arg(16)->Arg(256);

void BM_BuildMatcher(benchmark::State& state) {
    const Rule rule(kApp, std::nullopt, "WWW.Tracker.Example.COM.", std::nullopt, PortRange(443),
                    RuleAction::block, std::nullopt, 787000000.0);
    for (auto _ : state) benchmark::DoNotOptimize(RuleMatcher::fromRule(rule));
}
BENCHMARK(BM_BuildMatcher);

}  // namespace
