#pragma once

// Multi-threaded benchmarks run only with as many threads as the process has CPUs: threads beyond
// them only take turns on the same cores, and a figure measured so says nothing about scaling.

#include <benchmark/benchmark.h>

#include <string>

#include "TovrinPlatform/system/UsableCPUs.h"

namespace tovrin::bench {

// Skips the run, saying why, when it has more threads than usable CPUs; records the CPUs.
inline bool skipWithoutCores(benchmark::State& state) {
    const int cpus = UsableCPUs::count();
    state.counters["cpus"] = benchmark::Counter(cpus, benchmark::Counter::kAvgThreads);
    if (state.threads() <= cpus) return false;
    state.SkipWithError(("needs " + std::to_string(state.threads()) + " usable CPUs, this process has " +
                         std::to_string(cpus))
                            .c_str());
    return true;
}

}  // namespace tovrin::bench
