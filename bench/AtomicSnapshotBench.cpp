// Reads of a snapshot cell from 1 to 8 threads at once, as the flow path makes them: a shared
// load of a large value (the rule index) and a copy of a small one (the pause deadline). Reads
// write nothing that another thread touches, so the rate per thread should not fall as threads
// are added; runs with more threads than usable CPUs are skipped. Also a store, with eight
// threads' caches in the cell to look through.

#include <benchmark/benchmark.h>

#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "TovrinCore/values/AtomicSnapshot.h"
#include "TovrinCore/values/Date.h"
#include "bench/UsableCPUs.h"

namespace tovrin {
namespace {

// The C library counts shared pointers without atomic instructions until a process starts its
// first thread. The filter always has many, so one is started and ended before any run, and the
// one-thread runs count as the filter does.
const bool startedAThread = [] {
    std::thread([] {}).join();
    return true;
}();

AtomicSnapshot<std::vector<int>>& largeCell() {
    static AtomicSnapshot<std::vector<int>> cell(std::vector<int>(4096, 1));
    return cell;
}

AtomicSnapshot<Date>& smallCell() {
    static AtomicSnapshot<Date> cell(Date{0});
    return cell;
}

void BM_Load(benchmark::State& state) {
    if (bench::skipWithoutCores(state)) return;
    const auto& cell = largeCell();
    for (auto _ : state) {
        const auto value = cell.load();
        benchmark::DoNotOptimize(value->front());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Load)->ThreadRange(1, 8)->UseRealTime();

void BM_Value(benchmark::State& state) {
    if (bench::skipWithoutCores(state)) return;
    const auto& cell = smallCell();
    for (auto _ : state) benchmark::DoNotOptimize(cell.value());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Value)->ThreadRange(1, 8)->UseRealTime();

// A store of a small value while eight threads that read the cell sit idle.
void BM_StoreWithEightIdleReaders(benchmark::State& state) {
    AtomicSnapshot<Date> cell(Date{0});
    std::latch read(8), finish(1);
    std::vector<std::thread> readers;
    for (int i = 0; i < 8; ++i) {
        readers.emplace_back([&] {
            benchmark::DoNotOptimize(cell.value());
            read.count_down();
            finish.wait();
        });
    }
    read.wait();
    Date next = 1;
    for (auto _ : state) cell.store(next++);
    finish.count_down();
    for (auto& reader : readers) reader.join();
}
BENCHMARK(BM_StoreWithEightIdleReaders);

}  // namespace
}  // namespace tovrin
