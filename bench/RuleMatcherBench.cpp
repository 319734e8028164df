// The rule matcher on the paths that use it: the compiled index checks up to 64 conditional rules
// one by one per flow, and rule resolution compares every matching block with every matching
// allow.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "TovrinCore/rules/RuleResolution.h"

namespace {

using namespace tovrin;

const AppIdentity kApp(AppIdentity::Signer::team("ABCDE12345"), "com.example.browser");

// Conditional rules of the kinds the index keeps: networks and port ranges, for one app, its
// signer or every app.
std::vector<RuleMatcher> conditionals(size_t count) {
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

void BM_MatchConditionals(benchmark::State& state) {
    const auto matchers = conditionals(static_cast<size_t>(state.range(0)));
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
BENCHMARK(BM_MatchConditionals)->Arg(64);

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
