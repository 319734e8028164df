// Parsing a generated hosts file of a million names, the largest list the filter accepts.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "TovrinCore/policy/BlocklistParser.h"
#include "bench/ListLikeNames.h"

namespace {

std::string nameFor(uint64_t n) { return tovrin::bench::listLikeName(n); }

std::string hostsFile(size_t lines) {
    std::string text = "# Generated hosts file\n#\n127.0.0.1 localhost\n::1 localhost\n\n";
    text.reserve(lines * 40);
    for (uint64_t i = 0; i < lines; ++i) {
        text += "0.0.0.0 ";
        text += nameFor(i);
        text += '\n';
    }
    return text;
}

void BM_ParseHostsFile(benchmark::State& state) {
    const std::string text = hostsFile(1'000'000);
    size_t names = 0;
    for (auto _ : state) {
        auto domains = tovrin::BlocklistParser::domains(text, 1'000'000);
        names = domains.size();
        benchmark::DoNotOptimize(domains.data());
        // Freeing a million names is the caller's cost, not the parser's.
        state.PauseTiming();
        domains = {};
        state.ResumeTiming();
    }
    state.counters["names"] = static_cast<double>(names);
    state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_ParseHostsFile)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
