#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <latch>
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

// A value that counts how many of its kind are alive, and that shows when it was torn.
std::atomic<int> liveValues{0};
struct Counted {
    int generation;
    std::array<int, 8> copies;

    explicit Counted(int generation) : generation(generation) {
        copies.fill(generation);
        ++liveValues;
    }
    Counted(const Counted& other) : generation(other.generation), copies(other.copies) { ++liveValues; }
    Counted& operator=(const Counted&) = delete;
    ~Counted() { --liveValues; }

    bool whole() const {
        return std::all_of(copies.begin(), copies.end(), [&](int copy) { return copy == generation; });
    }
};

// Readers that keep their caches, readers that come and go (so thread numbers are reused), and
// two writers. Every read is whole and no older than the last one of the same thread; once the
// writers stop and the readers sit idle, one store leaves only the current value alive, and
// after the readers end, too.
TEST(AtomicSnapshotConcurrency, CachedReadsStayWholeAndFreshAndLeaveNothingBehind) {
    constexpr int updatesPerWriter = 3000;
    {
        AtomicSnapshot<Counted> cell(Counted(0));
        std::atomic<bool> writing{true};
        std::atomic<int> faults{0};
        std::latch idle(4), resume(1);

        auto readUntilStopped = [&] {
            int newest = 0;
            std::shared_ptr<const Counted> held;  // kept across reads, as a flow keeps a snapshot
            for (int round = 0; writing.load() || round < 100; ++round) {
                const auto loaded = cell.load();
                const Counted copied = cell.value();
                if (!loaded->whole() || !copied.whole() || (held && !held->whole())) ++faults;
                if (loaded->generation < newest || copied.generation < loaded->generation) ++faults;
                newest = copied.generation;
                if (round % 7 == 0) held = loaded;
            }
        };
        std::vector<std::thread> threads;
        for (int r = 0; r < 4; ++r) {
            threads.emplace_back([&] {
                readUntilStopped();
                idle.count_down();
                resume.wait();
                if (cell.value().generation != 2 * updatesPerWriter + 1) ++faults;
            });
        }
        std::thread churn([&] {
            while (writing.load()) {
                std::thread([&] {
                    for (int i = 0; i < 20; ++i) {
                        if (!cell.load()->whole()) ++faults;
                    }
                }).join();
            }
        });
        std::vector<std::thread> writers;
        for (int w = 0; w < 2; ++w) {
            writers.emplace_back([&] {
                for (int i = 0; i < updatesPerWriter; ++i) {
                    cell.update([](const Counted& value) { return Counted(value.generation + 1); });
                }
            });
        }
        for (auto& writer : writers) writer.join();
        writing = false;
        churn.join();
        idle.wait();
        cell.store(Counted(2 * updatesPerWriter + 1));
        EXPECT_EQ(liveValues.load(), 1);  // the idle readers' caches went with the store
        resume.count_down();
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(faults.load(), 0);
        EXPECT_EQ(liveValues.load(), 1);
    }
    EXPECT_EQ(liveValues.load(), 0);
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
