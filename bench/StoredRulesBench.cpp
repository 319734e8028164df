// Encoding and decoding of a rules file of 5,000 varied rules, the size of a large user's file.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "TovrinCore/rules/StoredRules.h"
#include "TovrinCore/values/IPNetwork.h"

namespace {

using namespace tovrin;

// Five kinds of rule take turns by i % 5, so 5,000 rules give 1,000 of each kind.
RuleSet largeRuleSet(size_t count) {
    std::vector<Rule> rules;
    rules.reserve(count);
    // A base date with a fractional part; case 0 adds the index to it, so each of those rules has
    // its own created date.
    const Date created = 787000000.123;
    for (size_t i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        // One index in three allows (i % 3 == 0); with five kinds the actions fall on every kind.
        const RuleAction action = i % 3 == 0 ? RuleAction::allow : RuleAction::block;
        switch (i % 5) {
            case 0:  // an app towards one domain
                rules.emplace_back(
                    AppIdentity(AppIdentity::Signer::team("ABCDE12345"), "com.example.app" + n), std::nullopt,
                    "host" + n + ".example.com", std::nullopt, std::nullopt, action, std::nullopt,
                    created + static_cast<double>(i));
                break;
            case 1:  // a domain for every app, expiring
                rules.emplace_back(std::nullopt, std::nullopt, "tracker" + n + ".example.net", std::nullopt,
                                   std::nullopt, action, created + 86400.5, created);
                break;
            case 2:  // every app of a signer towards a network on some ports
                rules.emplace_back(std::nullopt, AppIdentity::Signer::team("TEAM" + n), std::nullopt,
                                   IPNetwork::fromText("10." + std::to_string(i % 256) + ".0.0/16"),
                                   PortRange::make(443, 8443), action, std::nullopt, created);
                break;
            case 3:  // an unverified tool, whole app
                rules.emplace_back(AppIdentity(AppIdentity::Signer::unverified(), "/usr/local/bin/tool" + n),
                                   std::nullopt, std::nullopt, std::nullopt, std::nullopt, action,
                                   std::nullopt, created);
                break;
            default:  // an Apple app towards one port
                rules.emplace_back(AppIdentity(AppIdentity::Signer::apple(), "com.apple.app" + n),
                                   std::nullopt, std::nullopt, std::nullopt,
                                   PortRange(static_cast<uint16_t>(i % 65536)), action, std::nullopt,
                                   created);
                break;
        }
    }
    // The rules are moved into the set along with two fixed list names; the other optional parts
    // are left empty.
    return RuleSet(std::move(rules), std::nullopt, std::vector<std::string>{"pomvel-threats", "pomvel-light"},
                   std::nullopt, std::nullopt);
}

void BM_StoredRulesEncode(benchmark::State& state) {
    const RuleSet rules = largeRuleSet(static_cast<size_t>(state.range(0)));
    size_t bytes = 0;
    for (auto _ : state) {
        // The set is built untimed before the loop, so each iteration times only the encoding of
        // the same rules.
        const std::string file = StoredRules::encode(rules);
        bytes = file.size();
        benchmark::DoNotOptimize(file.data());
    }
    // fileBytes records the size of the last encoding, and the byte rate uses that same size for
    // every iteration.
    state.counters["fileBytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_StoredRulesEncode)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_StoredRulesDecode(benchmark::State& state) {
    // The file is encoded once before the loop, so the loop times only decode.
    const std::string file = StoredRules::encode(largeRuleSet(static_cast<size_t>(state.range(0))));
    for (auto _ : state) {
        RuleSet rules = StoredRules::decode(file);
        // The decoded rules' data goes to DoNotOptimize so that the decode is not dropped as
        // unused.
        benchmark::DoNotOptimize(rules.rules.data());
    }
    state.counters["fileBytes"] = static_cast<double>(file.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
}
BENCHMARK(BM_StoredRulesDecode)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace
