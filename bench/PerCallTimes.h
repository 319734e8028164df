#pragma once

// Times single calls, for benchmarks that report how the cost of one call is spread (p50, p90,
// p99, p99.9) rather than only the mean of a loop. Each call is bracketed by two reads of the CPU's
// time-stamp counter, fenced so that the call cannot drift out of the bracket; the cost of an
// empty bracket is measured once and taken off every sample.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace tovrin::bench {

class PerCallTimes {
  public:
    static uint64_t now() {
#if defined(__x86_64__)
        _mm_lfence();
        const uint64_t ticks = __rdtsc();
        _mm_lfence();
        return ticks;
#else
        return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
    }

    // Room for this many samples, made before the timed loop so that recording allocates nothing.
    explicit PerCallTimes(size_t expected) { samples_.reserve(expected); }

    void add(uint64_t begin, uint64_t end) {
        if (samples_.size() < samples_.capacity()) samples_.push_back(end - begin);
    }

    // Times fn() once and records it; gives what fn gave.
    template <class Fn>
    decltype(auto) time(Fn&& fn) {
        const uint64_t begin = now();
        decltype(auto) result = fn();
        const uint64_t end = now();
        add(begin, end);
        return result;
    }

    // The time of the call at this fraction of the sorted samples (0.5: the median), in
    // nanoseconds with the empty bracket taken off; 0 without samples.
    double at(double fraction) const {
        if (samples_.empty()) return 0;
        std::vector<uint64_t> sorted = samples_;
        const auto index = static_cast<size_t>(fraction * static_cast<double>(sorted.size() - 1));
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(index), sorted.end());
        return Clock::get().nanoseconds(sorted[index]);
    }

    // Sets p50, p90, p99, p99.9 and mean (nanoseconds per call, the empty bracket taken off) and the
    // bracket's own cost.
    void report(benchmark::State& state, const char* prefix = "") {
        if (samples_.empty()) return;
        const Clock& clock = Clock::get();
        std::vector<uint64_t> sorted = samples_;
        std::sort(sorted.begin(), sorted.end());
        const auto at = [&](double fraction) {
            const auto index = static_cast<size_t>(fraction * static_cast<double>(sorted.size() - 1));
            return clock.nanoseconds(sorted[index]);
        };
        double sum = 0;
        for (const uint64_t sample : sorted) sum += clock.nanoseconds(sample);
        const std::string p(prefix);
        state.counters[p + "p50_ns"] = at(0.50);
        state.counters[p + "p90_ns"] = at(0.90);
        state.counters[p + "p99_ns"] = at(0.99);
        state.counters[p + "p99.9_ns"] = at(0.999);
        state.counters[p + "mean_ns"] = sum / static_cast<double>(sorted.size());
        state.counters["timer_ns"] = clock.overheadNanoseconds();
    }

  private:
    // The counter's rate and the cost of an empty bracket, measured once per process.
    class Clock {
      public:
        static const Clock& get() {
            static const Clock clock;
            return clock;
        }
        // A sample in nanoseconds with the empty bracket taken off; never below zero.
        double nanoseconds(uint64_t ticks) const {
            return ticks > overhead_ ? static_cast<double>(ticks - overhead_) * nanosecondsPerTick_ : 0.0;
        }
        double overheadNanoseconds() const { return static_cast<double>(overhead_) * nanosecondsPerTick_; }

      private:
        Clock() {
            // The counter's rate against the steady clock over 50 ms.
            const auto wallStart = std::chrono::steady_clock::now();
            const uint64_t tickStart = now();
            auto wallEnd = wallStart;
            while (wallEnd - wallStart < std::chrono::milliseconds(50)) wallEnd = std::chrono::steady_clock::now();
            const uint64_t tickEnd = now();
            const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(wallEnd - wallStart).count();
            nanosecondsPerTick_ = static_cast<double>(wall) / static_cast<double>(tickEnd - tickStart);

            std::vector<uint64_t> empty(100'000);
            for (auto& sample : empty) {
                const uint64_t begin = now();
                sample = now() - begin;
            }
            std::nth_element(empty.begin(), empty.begin() + empty.size() / 2, empty.end());
            overhead_ = empty[empty.size() / 2];
        }

        double nanosecondsPerTick_ = 1.0;
        uint64_t overhead_ = 0;
    };

    std::vector<uint64_t> samples_;
};

}  // namespace tovrin::bench
