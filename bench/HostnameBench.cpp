/*
 * Times Hostname's handling of one 30-byte server name: normalisation from text and from raw
 * bytes, finding its domain, and testing it against example.com as equal or subdomain. Each is its
 * own Google Benchmark loop over the same name.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "TovrinCore/values/Hostname.h"

namespace {

// A 30-byte server name as a TLS ClientHello carries it.
const std::string kName = "Static-Content.CDN.Example.com";
// A std::string's size is not a constant expression, so the literal is repeated to hold the name
// to the 30 bytes the benchmark names claim.
static_assert(sizeof("Static-Content.CDN.Example.com") - 1 == 30);

void BM_NormalizeText30(benchmark::State& state) {
    for (auto _ : state) {
        auto result = tovrin::Hostname::normalize(std::string_view(kName));
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_NormalizeText30);

void BM_NormalizeBytes30(benchmark::State& state) {
    // The bytes are copied once, before the loop, so only the normalisation is timed.
    const std::vector<uint8_t> bytes(kName.begin(), kName.end());
    for (auto _ : state) {
        auto result = tovrin::Hostname::normalize(std::span<const uint8_t>(bytes));
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_NormalizeBytes30);

void BM_Domain30(benchmark::State& state) {
    for (auto _ : state) {
        auto result = tovrin::Hostname::domain(kName);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_Domain30);

void BM_IsEqualOrSubdomain(benchmark::State& state) {
    const std::string host = "static-content.cdn.example.com";
    for (auto _ : state) {
        // DoNotOptimize keeps the compiler from dropping a call whose result is otherwise unused.
        benchmark::DoNotOptimize(tovrin::Hostname::isEqualOrSubdomain(host, "example.com"));
    }
}
BENCHMARK(BM_IsEqualOrSubdomain);

}  // namespace
