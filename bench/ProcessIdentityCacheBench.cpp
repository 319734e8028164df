// The identity cache on the flow path: a known process's entry, from a full cache, as every flow
// of a known process looks it up (one atomic load and one keyed hash lookup).
#include <benchmark/benchmark.h>

#include "TovrinFilter/ProcessIdentityCache.h"

namespace {

using tovrin::AppIdentity;
using tovrin::ProcessIdentityCache;
using tovrin::ProcessKey;

void entryOfAKnownProcess(benchmark::State& state) {
    ProcessIdentityCache cache;
    const AppIdentity app(AppIdentity::Signer::team("ABCDE12345"), "com.example.browser.helper");
    for (uint32_t pid = 0; pid < ProcessIdentityCache::defaultCapacity; ++pid) {
        cache.store(pid % 3 ? std::optional(app) : std::nullopt, {pid + 1000, pid * 7});
    }
    uint32_t pid = 0;
    for (auto _ : state) {
        auto entry = cache.entry({pid + 1000, pid * 7});
        benchmark::DoNotOptimize(entry);
        pid = (pid + 1) % ProcessIdentityCache::defaultCapacity;
    }
}
BENCHMARK(entryOfAKnownProcess);

void entryOfAnUnknownKey(benchmark::State& state) {
    ProcessIdentityCache cache;
    const AppIdentity app(AppIdentity::Signer::apple(), "coreutils");
    for (uint32_t pid = 0; pid < ProcessIdentityCache::defaultCapacity; ++pid) cache.store(app, {pid, 1});
    uint32_t pid = 0;
    for (auto _ : state) {
        auto entry = cache.entry({pid, 2});
        benchmark::DoNotOptimize(entry);
        pid = (pid + 1) % ProcessIdentityCache::defaultCapacity;
    }
}
BENCHMARK(entryOfAnUnknownKey);

}  // namespace
