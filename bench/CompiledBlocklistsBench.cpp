// Compiling eight large lists the way the filter loads its installed lists: one list text at a
// time, parsed, added and freed before the next. Heap use is counted by replacing the global
// allocation functions. The list texts are made once, before any timing, and held throughout, so
// the peaks below are what compiling adds to them.
//
// Last, the start's load as the program does it (BM_LoadEightInstalledLists): the installed
// files read from disk into fresh memory, with the program's allocator settings, so that each
// list's text and names cost their page faults as they do in a new process. Its CPU time beside
// BM_CompileEightLists's is what reading the files and the fresh memory add to compiling.
#include <malloc.h>
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TovrinCore/policy/BlocklistParser.h"
#include "TovrinCore/policy/CompiledBlocklists.h"
#include "TovrinFilter/AllocatorSettings.h"
#include "TovrinFilter/BlocklistStorage.h"
#include "TovrinFilter/LogHandles.h"
#include "TovrinPlatform/system/ApplicationSupport.h"
#include "TovrinPlatform/system/LinuxFileSystem.h"
#include "TovrinPlatform/testing/CapturingLogSink.h"
#include "TovrinPlatform/testing/TemporaryFolder.h"
#include "bench/CountedHeap.h"
#include "bench/ListLikeNames.h"
#include "bench/ResidentSize.h"

namespace {

std::string nameFor(uint64_t n) { return tovrin::bench::listLikeName(n); }

std::string hostsText(uint64_t first, uint64_t count) {
    // Appended piece by piece: GCC 12 warns wrongly on a literal joined to a temporary.
    std::string text = "# Generated hosts file\n# Entries: ";
    text += std::to_string(count);
    text += "\n\n";
    text.reserve(count * 40);
    for (uint64_t i = 0; i < count; ++i) {
        text += "0.0.0.0 ";
        text += nameFor(first + i);
        text += '\n';
    }
    return text;
}

// Eight lists of 200,000 names, neighbouring lists sharing a tenth of their names.
constexpr uint64_t perList = 200'000;
constexpr uint64_t listCount = 8;

const std::vector<std::string>& listTexts() {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> made;
        for (uint64_t list = 0; list < listCount; ++list) made.push_back(hostsText(tovrin::bench::firstNameOfList(list, perList), perList));
        return made;
    }();
    return texts;
}

std::vector<std::string> parsed(uint64_t list) {
    return tovrin::BlocklistParser::domains(listTexts()[list], 1'000'000);
}

using tovrin::bench::CountedHeap;

void reportMemory(benchmark::State& state, const tovrin::CompiledBlocklists& compiled, int64_t peak) {
    state.counters["memoryFootprint_MB"] = static_cast<double>(compiled.memoryFootprint()) / 1e6;
    state.counters["peakHeap_MB"] = static_cast<double>(peak) / 1e6;
}

// From the texts: each list parsed, added and its names freed, then the trie built.
void BM_CompileEightLists(benchmark::State& state) {
    listTexts();
    int64_t peak = 0;
    int64_t builderBytes = 0;
    for (auto _ : state) {
        CountedHeap::resetPeak();
        const int64_t baseline = CountedHeap::live();
        tovrin::CompiledBlocklists::Builder builder;
        for (uint64_t list = 0; list < listCount; ++list) {
            builder.add(tovrin::Blocklist{"list-" + std::to_string(list), parsed(list)});
        }
        builderBytes = CountedHeap::live() - baseline;
        const auto compiled = std::move(builder).build();
        peak = CountedHeap::peak() - baseline;
        benchmark::DoNotOptimize(compiled.ids().data());
        state.PauseTiming();
        reportMemory(state, compiled, peak);
        state.ResumeTiming();
    }
    // Held by the builder once every name is in, before the trie is built from it.
    state.counters["builderHeap_MB"] = static_cast<double>(builderBytes) / 1e6;
}
BENCHMARK(BM_CompileEightLists)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same, with the parsing left out of the time: what compiling takes from parsed names to the
// trie. The peak still holds the names of the list being added, as the filter's does.
void BM_CompileEightParsedListsOneAtATime(benchmark::State& state) {
    listTexts();
    int64_t peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        CountedHeap::resetPeak();
        const int64_t baseline = CountedHeap::live();
        state.ResumeTiming();
        tovrin::CompiledBlocklists::Builder builder;
        for (uint64_t list = 0; list < listCount; ++list) {
            state.PauseTiming();
            tovrin::Blocklist next{"list-" + std::to_string(list), parsed(list)};
            state.ResumeTiming();
            builder.add(std::move(next));
        }
        const auto compiled = std::move(builder).build();
        peak = CountedHeap::peak() - baseline;
        benchmark::DoNotOptimize(compiled.ids().data());
        state.PauseTiming();
        reportMemory(state, compiled, peak);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CompileEightParsedListsOneAtATime)->Unit(benchmark::kMillisecond)->Iterations(3);

// All eight lists parsed beforehand and given at once to the constructor, which frees each list's
// names once they are in.
void BM_CompileEightParsedLists(benchmark::State& state) {
    listTexts();
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<tovrin::Blocklist> lists;
        for (uint64_t list = 0; list < listCount; ++list) lists.push_back({"list-" + std::to_string(list), parsed(list)});
        state.ResumeTiming();
        const tovrin::CompiledBlocklists compiled(std::move(lists));
        benchmark::DoNotOptimize(compiled.ids().data());
        state.PauseTiming();
        state.counters["memoryFootprint_MB"] = static_cast<double>(compiled.memoryFootprint()) / 1e6;
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CompileEightParsedLists)->Unit(benchmark::kMillisecond)->Iterations(3);

// The minor page faults of this process so far.
long pageFaults() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// The same eight lists installed in a state folder as the filter stores them (normalised names,
// one per line), loaded as its runtime loads them at the start: each file read, checked and
// parsed by the list storage, its names added and freed and the heap trimmed before the next
// file is read, then the trie built, on a thread of its own; the allocator set as the program
// sets it. Registered last, since the allocator setting stays for the rest of the process. The
// CPU time is the process's; also the minor page faults of a load, its peak heap (which leaves
// out the list text, read outside operator new) and the peak of the resident size it adds.
void BM_LoadEightInstalledLists(benchmark::State& state) {
    tovrin::TemporaryFolder folder;
    std::filesystem::create_directories(folder.path() / "lists");
    for (uint64_t list = 0; list < listCount; ++list) {
        tovrin::bench::writeInstalledList(folder.path() / "lists" / ("custom-list" + std::to_string(list) + ".txt"),
                                          list, perList);
    }
    tovrin::AllocatorSettings::apply();
    tovrin::LinuxFileSystem files;
    const tovrin::ApplicationSupport support(files, folder.path());
    tovrin::CapturingLogSink sink;
    const tovrin::LogHandles log(sink);
    const tovrin::BlocklistStorage storage(support, log.lifecycleLogger);
    long faults = 0;
    int64_t peak = 0;
    double residentPeak = 0;
    size_t loaded = 0;
    for (auto _ : state) {
        state.PauseTiming();
        CountedHeap::resetPeak();
        const int64_t baseline = CountedHeap::live();
        const long faultsBefore = pageFaults();
        const double residentBefore = tovrin::bench::residentMiB("VmRSS");
        tovrin::bench::resetResidentPeak();
        state.ResumeTiming();
        // On a thread of its own, as the program's list queue runs it, with an allocator arena of
        // its own.
        std::thread([&] {
            tovrin::CompiledBlocklists::Builder builder;
            storage.loadEach({}, [&](tovrin::BlocklistStorage::Loaded&& list) {
                builder.add(std::move(list.first));
                ::malloc_trim(0);
            });
            const auto compiled = std::move(builder).build();
            benchmark::DoNotOptimize(compiled.ids().data());
            loaded = compiled.ids().size();
        }).join();
        state.PauseTiming();
        faults = pageFaults() - faultsBefore;
        peak = CountedHeap::peak() - baseline;
        residentPeak = tovrin::bench::residentMiB("VmHWM") - residentBefore;
        state.ResumeTiming();
    }
    state.counters["lists"] = static_cast<double>(loaded);
    state.counters["pageFaults"] = static_cast<double>(faults);
    state.counters["peakHeap_MB"] = static_cast<double>(peak) / 1e6;
    state.counters["peakResident_MiB"] = residentPeak;
}
BENCHMARK(BM_LoadEightInstalledLists)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(3);

}  // namespace
