#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TovrinCore/values/AtomicCounter.h"
#include "TovrinCore/values/AtomicSnapshot.h"

namespace tovrin {
namespace {

TEST(AtomicSnapshotConcurrency, ConcurrentUpdatesAreNeverLost) {
    constexpr int threads = 8;
    constexpr int perThread = 1000;
    AtomicSnapshot<int> cell(0);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < perThread; ++i) cell.update([](int value) { return value + 1; });
        });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(cell.value(), threads * perThread);
}

TEST(AtomicSnapshotConcurrency, UpdateRacingStoresKeepsOnlyItsLastAttempt) {
    // The writer stores states of ever higher generations; each update returns the number of the
    // attempt it is in. When the cell still shows the generation the last attempt started from,
    // what it holds must be that attempt's result.
    struct State {
        int generation = 0;
        int attempt = 0;
    };
    AtomicSnapshot<State> cell(State{});
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int generation = 1; !stop.load(); ++generation) cell.store(State{generation, 0});
    });
    int checked = 0;
    for (int round = 0; round < 2000; ++round) {
        int attempts = 0;
        int lastGeneration = -1;
        cell.update([&](State state) {
            ++attempts;
            lastGeneration = state.generation;
            std::this_thread::yield();  // widen the window for a store to land in between
            return State{state.generation, attempts};
        });
        const State now = cell.value();
        if (now.generation == lastGeneration) {
            EXPECT_EQ(now.attempt, attempts);
            ++checked;
        }
    }
    stop = true;
    writer.join();
    RecordProperty("checked", checked);
}

TEST(AtomicSnapshotConcurrency, ReadersKeepWhatTheyLoaded) {
    AtomicSnapshot<std::vector<int>> cell(std::vector<int>(64, 0));
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                const auto snapshot = cell.load();
                const int first = snapshot->front();
                for (int value : *snapshot) {
                    if (value != first) ++torn;
                }
            }
        });
    }
    for (int i = 1; i <= 2000; ++i) cell.store(std::vector<int>(64, i));
    stop = true;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(cell.value(), std::vector<int>(64, 2000));
}

TEST(AtomicCounterConcurrency, BumpsFromManyThreadsAllCount) {
    AtomicCounter counter;
    const uint64_t start = counter.current();
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) counter.bump();
        });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(counter.current(), start + 4000);
}

}  // namespace
}  // namespace tovrin
