// Writing and reading a rules export file, and planning its import into a current rule set, at the
// sizes of a large user's rules.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "TovrinCore/rules/RuleExport.h"
#include "TovrinCore/rules/RuleImportPlan.h"
#include "TovrinCore/values/AppIdentitySet.h"
#include "TovrinCore/values/IPNetwork.h"

namespace {

using namespace tovrin;

// A fixed clock, so that every run builds the same rules: created dates count back from it by the
// rule's index, and expiries fall 86400.5 seconds after it.
constexpr Date now = 800000000;

// Domain rules for every app and for single apps, some on networks and ports, half of them dated.
std::vector<Rule> rules(size_t count, size_t offset) {
    std::vector<Rule> out;
    out.reserve(count);
    for (size_t k = 0; k < count; ++k) {
        // The offset shifts the indices so that two calls can overlap: rules(200, 0) covers
        // indices 0 to 199, rules(200, 100) covers 100 to 299, and the 100 indices from 100 to 199
        // appear in both.
        const size_t i = k + offset;
        const std::string n = std::to_string(i);
        // One index in three allows (0, 3, 6 and so on) and the rest block; odd indices get a
        // created date and even ones none.
        const RuleAction action = i % 3 == 0 ? RuleAction::allow : RuleAction::block;
        const std::optional<Date> created =
            i % 2 ? std::optional<Date>(now - static_cast<double>(i)) : std::nullopt;
        // The kind follows i % 4, so each kind is a quarter of the rules; since 3 and 4 share no
        // factor, each kind gets both actions.
        switch (i % 4) {
            case 0:
                out.emplace_back(AppIdentity(AppIdentity::Signer::team("ABCDE12345"), "com.example.app" + n),
                                 std::nullopt, "host" + n + ".example.com", std::nullopt, std::nullopt,
                                 action, std::nullopt, created);
                break;
            case 1:
                out.emplace_back(std::nullopt, std::nullopt, "tracker" + n + ".example.net", std::nullopt,
                                 std::nullopt, action, now + 86400.5, created);
                break;
            case 2:
                out.emplace_back(AppIdentity(AppIdentity::Signer::unverified(), "/usr/local/bin/tool" + n),
                                 std::nullopt, std::nullopt, std::nullopt, std::nullopt, action, std::nullopt,
                                 created);
                break;
            default:
                // Taking i % 256 keeps the second octet in range, so indices 256 apart get the
                // same /16 network.
                out.emplace_back(std::nullopt, AppIdentity::Signer::team("TEAM" + n), std::nullopt,
                                 IPNetwork::fromText("10." + std::to_string(i % 256) + ".0.0/16"),
                                 PortRange::make(443, 8443), action, std::nullopt, created);
                break;
        }
    }
    return out;
}

void BM_RuleExportEncode(benchmark::State& state) {
    // The file is built untimed, before the loop, so the loop measures only encoded().
    const RuleExport file(RuleSet(rules(static_cast<size_t>(state.range(0)), 0), false), "Work", now);
    size_t bytes = 0;
    for (auto _ : state) {
        const std::string written = file.encoded();
        // Only the last size is kept, and the byte rate below multiplies it by the iteration
        // count.
        bytes = written.size();
        // Passing the data pointer keeps the compiler from dropping the encoding as unused.
        benchmark::DoNotOptimize(written.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_RuleExportEncode)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_RuleExportDecode(benchmark::State& state) {
    // The input is encoded once before the loop, so each iteration times only fromDecoding.
    const std::string written =
        RuleExport(RuleSet(rules(static_cast<size_t>(state.range(0)), 0), false), "Work", now).encoded();
    for (auto _ : state) {
        const RuleExport read = RuleExport::fromDecoding(written);
        benchmark::DoNotOptimize(read.rules.rules.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(written.size() * state.iterations()));
}
BENCHMARK(BM_RuleExportDecode)->Arg(5000)->Unit(benchmark::kMillisecond);

// Half of the incoming rules are already among the current ones.
void BM_RuleImportPlanMerge(benchmark::State& state) {
    const size_t count = static_cast<size_t>(state.range(0));
    const RuleSet current(rules(count, 0), false);
    // The offset count / 2 makes the two sets share their middle indices: at 5000, incoming holds
    // indices 2500 to 7499, of which 2500 to 4999 are current and 5000 to 7499 are new.
    const RuleSet incoming(rules(count, count / 2), false);
    // Both sets are empty and are built once outside the loop.
    const absl::flat_hash_set<std::string, KeyedHash> known;
    const AppIdentitySet protectedApps;
    for (auto _ : state) {
        // A new plan is built on each iteration, so the timing covers the whole plan for the given
        // mode and inputs.
        const RuleImportPlan plan(current, incoming, RuleImportPlan::Mode::merge, known, std::nullopt,
                                  protectedApps, now);
        benchmark::DoNotOptimize(plan.added);
    }
}
// The three sizes show how planning time grows, from a small rule set up to a large user's.
BENCHMARK(BM_RuleImportPlanMerge)->Arg(200)->Arg(700)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace
