#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "TovrinCore/rules/RuleAnalyzer.h"
#include "TovrinCore/values/AppIdentitySet.h"

namespace tovrin {
namespace {

constexpr Date now = 800'000'000;

// Appending, not adding to a literal: the latter trips a false warning of the compiler.
std::string numbered(std::string_view prefix, size_t number, std::string_view suffix = {}) {
    std::string text(prefix);
    text += std::to_string(number);
    text += suffix;
    return text;
}

Rule makeRule(std::optional<AppIdentity> app, std::optional<AppIdentity::Signer> signer,
              std::optional<std::string> domain, std::optional<IPNetwork> network,
              std::optional<PortRange> ports, RuleAction action) {
    return Rule(std::move(app), std::move(signer), std::move(domain), network, ports, action, std::nullopt,
                1);
}

// A user's list as it grows by hand: app rules, domain rules, some ports and networks, both
// actions, a few temporary rules, a few repeats and overlaps.
std::vector<Rule> typicalRules(size_t count) {
    std::vector<Rule> rules;
    const std::string teams[] = {"TEAMA", "TEAMB", "TEAMC"};
    for (size_t i = 0; rules.size() < count; ++i) {
        const auto team = AppIdentity::Signer::team(teams[i % 3]);
        const AppIdentity app(team, numbered("com.example.app", i % 17));
        const std::string domain =
            (i % 4 == 0 ? std::string() : numbered("cdn", i % 5, ".")) + numbered("site", i % 23, ".example");
        const RuleAction action = i % 3 == 0 ? RuleAction::block : RuleAction::allow;
        switch (i % 6) {
            case 0:
                rules.push_back(makeRule(app, {}, {}, {}, {}, action));
                break;
            case 1:
                rules.push_back(makeRule(app, {}, domain, {}, {}, action));
                break;
            case 2:
                rules.push_back(makeRule({}, {}, domain, {}, {}, action));
                break;
            case 3:
                rules.push_back(makeRule({}, team, domain, {}, PortRange::make(443, 443), action));
                break;
            case 4:
                rules.push_back(makeRule(app, {}, {}, IPNetwork::fromText(numbered("10.", i % 7, ".0.0/16")),
                                         {}, action));
                break;
            case 5:
                rules.push_back(makeRule({}, {}, domain, {}, PortRange::make(1, 1024 + i), action));
                break;
        }
    }
    return rules;
}

// Every rule overlaps every other: nested scopes, nested domains and nested port ranges, actions
// alternating, so that containment chains are long and every test meets many candidates.
std::vector<Rule> overlappingRules(size_t count) {
    const auto signer = AppIdentity::Signer::team("TEAMA");
    const AppIdentity app(signer, "com.example.app");
    const std::string domains[] = {"example.com", "a.example.com", "b.a.example.com"};
    std::vector<Rule> rules;
    for (size_t i = 0; i < count; ++i) {
        std::optional<AppIdentity> ruleApp;
        std::optional<AppIdentity::Signer> ruleSigner;
        if (i % 3 == 1) ruleSigner = signer;
        if (i % 3 == 2) ruleApp = app;
        const auto lower = static_cast<uint16_t>(i);
        const auto upper = static_cast<uint16_t>(65535 - i);
        rules.push_back(makeRule(ruleApp, ruleSigner, domains[(i / 3) % 3], {}, PortRange::make(lower, upper),
                                 i % 2 == 0 ? RuleAction::block : RuleAction::allow));
    }
    return rules;
}

// Many distinct domains, most nested one level below a few dozen parents: the containment
// questions cannot be shared between rules, and every narrow rule has a wider one to test.
std::vector<Rule> nestedDomainRules(size_t count) {
    const auto signer = AppIdentity::Signer::team("TEAMA");
    std::vector<Rule> rules;
    for (size_t i = 0; i < count; ++i) {
        const std::string parent = numbered("g", i % 40, ".example");
        const std::string domain = i < 40 ? parent : numbered("h", i, ".") + parent;
        std::optional<AppIdentity::Signer> ruleSigner;
        if (i % 2 == 1) ruleSigner = signer;
        rules.push_back(
            makeRule({}, ruleSigner, domain, {}, {}, i % 3 == 0 ? RuleAction::allow : RuleAction::block));
    }
    return rules;
}

void analyze(benchmark::State& state, const std::vector<Rule>& rules) {
    const AppIdentitySet protectedApps;
    size_t findings = 0;
    for (auto _ : state) {
        auto report = RuleAnalyzer::analyze(rules, std::nullopt, protectedApps, now);
        findings = report.findings.size();
        benchmark::DoNotOptimize(report);
    }
    state.counters["rules"] = static_cast<double>(rules.size());
    state.counters["findings"] = static_cast<double>(findings);
}

void BM_AnalyzeTypical(benchmark::State& state) {
    analyze(state, typicalRules(static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_AnalyzeTypical)->Arg(100)->Arg(1500)->Unit(benchmark::kMillisecond);

void BM_AnalyzeOverlapping(benchmark::State& state) {
    analyze(state, overlappingRules(static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_AnalyzeOverlapping)->Arg(100)->Arg(1500)->Unit(benchmark::kMillisecond);

void BM_AnalyzeNestedDomains(benchmark::State& state) {
    analyze(state, nestedDomainRules(static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_AnalyzeNestedDomains)->Arg(1500)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovrin
