// Parsing a generated hosts file of a million names, the largest list the filter accepts.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "TovrinCore/policy/BlocklistParser.h"

namespace {

// Names shaped like those of real lists: a label or two in front of a registrable domain.
std::string nameFor(uint64_t n) {
    static constexpr const char* words[] = {"ads",       "track",  "metrics", "cdn",     "pixel",  "stats",
                                            "telemetry", "beacon", "img",     "collect", "events", "log"};
    static constexpr const char* tlds[] = {"com", "net", "org", "io", "de", "co.uk", "info", "xyz"};
    const uint64_t x = n * 0x9E3779B97F4A7C15ULL;
    std::string name = words[x % 12];
    name += std::to_string(n);
    name += '.';
    if ((x >> 8) % 3 == 0) {
        name += words[(x >> 12) % 12];
        name += '.';
    }
    name += "site";
    name += std::to_string((x >> 20) % 50000);
    name += '.';
    name += tlds[(x >> 40) % 8];
    return name;
}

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
