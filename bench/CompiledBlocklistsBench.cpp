// Compiling eight large lists the way the filter loads its installed lists: one list text at a
// time, parsed, added and freed before the next. Heap use is counted by replacing the global
// allocation functions.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <malloc.h>

#include "TovrinCore/policy/BlocklistParser.h"
#include "TovrinCore/policy/CompiledBlocklists.h"

namespace {

// Live and peak heap bytes of this process, counted by the allocation functions below.
std::atomic<int64_t> liveBytes{0};
std::atomic<int64_t> peakBytes{0};

void noteAllocated(void* pointer) {
    const auto size = static_cast<int64_t>(malloc_usable_size(pointer));
    const int64_t live = liveBytes.fetch_add(size, std::memory_order_relaxed) + size;
    int64_t peak = peakBytes.load(std::memory_order_relaxed);
    while (live > peak && !peakBytes.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
}

void resetPeak() {
    peakBytes.store(liveBytes.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

}  // namespace

void* operator new(std::size_t size) {
    void* pointer = std::malloc(size == 0 ? 1 : size);
    if (!pointer) throw std::bad_alloc();
    noteAllocated(pointer);
    return pointer;
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void operator delete(void* pointer) noexcept {
    if (!pointer) return;
    liveBytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(pointer)), std::memory_order_relaxed);
    std::free(pointer);
}
void operator delete[](void* pointer) noexcept {
    operator delete(pointer);
}
void operator delete(void* pointer, std::size_t) noexcept {
    operator delete(pointer);
}
void operator delete[](void* pointer, std::size_t) noexcept {
    operator delete(pointer);
}

namespace {

// Names shaped like those of real lists: one to three labels in front of a registrable domain,
// of varied lengths, distinct for distinct numbers.
std::string nameFor(uint64_t n) {
    static constexpr const char* words[] = {"ads",       "track",  "metrics", "cdn",     "pixel",  "stats",
                                            "telemetry", "beacon", "img",     "collect", "events", "log"};
    static constexpr const char* tlds[] = {"com", "net", "org", "io", "de", "co.uk", "info", "xyz"};
    uint64_t x = n * 0x9E3779B97F4A7C15ULL;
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

std::string hostsText(uint64_t first, uint64_t count) {
    std::string text = "# Generated hosts file\n# Entries: " + std::to_string(count) + "\n\n";
    text.reserve(count * 40);
    for (uint64_t i = 0; i < count; ++i) {
        text += "0.0.0.0 ";
        text += nameFor(first + i);
        text += '\n';
    }
    return text;
}

// Eight lists of 200,000 names. Neighbouring lists share a tenth of their names, as public lists
// overlap.
void BM_CompileEightLists(benchmark::State& state) {
    constexpr uint64_t perList = 200'000;
    int64_t footprint = 0;
    int64_t peak = 0;
    int64_t builderBytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        resetPeak();
        const int64_t baseline = liveBytes.load();
        state.ResumeTiming();

        tovrin::CompiledBlocklists::Builder builder;
        for (uint64_t list = 0; list < 8; ++list) {
            std::string text = hostsText(list * perList * 9 / 10, perList);
            tovrin::Blocklist parsed{"list-" + std::to_string(list),
                                     tovrin::BlocklistParser::domains(text, 1'000'000)};
            std::string().swap(text);
            builder.add(std::move(parsed));
        }
        builderBytes = liveBytes.load() - baseline;
        const auto compiled = std::move(builder).build();
        footprint = compiled.memoryFootprint();
        peak = peakBytes.load() - baseline;
        benchmark::DoNotOptimize(compiled.ids().data());
    }
    state.counters["memoryFootprint_MB"] = static_cast<double>(footprint) / 1e6;
    state.counters["peakHeap_MB"] = static_cast<double>(peak) / 1e6;
    // Held by the trie builder once every name is in, before the trie is built from it.
    state.counters["builderHeap_MB"] = static_cast<double>(builderBytes) / 1e6;
}
BENCHMARK(BM_CompileEightLists)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same lists already parsed, compiled through the constructor that takes them all.
void BM_CompileEightParsedLists(benchmark::State& state) {
    constexpr uint64_t perList = 200'000;
    int64_t footprint = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<tovrin::Blocklist> lists;
        for (uint64_t list = 0; list < 8; ++list) {
            lists.push_back(
                {"list-" + std::to_string(list),
                 tovrin::BlocklistParser::domains(hostsText(list * perList * 9 / 10, perList), 1'000'000)});
        }
        state.ResumeTiming();
        const tovrin::CompiledBlocklists compiled(std::move(lists));
        footprint = compiled.memoryFootprint();
        benchmark::DoNotOptimize(compiled.ids().data());
    }
    state.counters["memoryFootprint_MB"] = static_cast<double>(footprint) / 1e6;
}
BENCHMARK(BM_CompileEightParsedLists)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
