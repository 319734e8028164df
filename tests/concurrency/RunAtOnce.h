#pragma once

// What the concurrency tests of per-flow tables share: flows of their own for each thread, and
// threads that start their work at the same moment, so that they race from the first call on.
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

#include "TovrinCore/values/UUID.h"

namespace tovrin::test {

// flowsPerThread new flows for each of threadCount threads.
inline std::vector<std::vector<UUID>> flowsOfEach(size_t threadCount, size_t flowsPerThread) {
    std::vector<std::vector<UUID>> flows(threadCount);
    for (auto& own : flows) {
        for (size_t i = 0; i < flowsPerThread; ++i) own.push_back(UUID::random());
    }
    return flows;
}

// Runs work(t) on threadCount threads, t from 0, all let go at once once every one was started;
// returns when all ended.
template <class Work>
void runAtOnce(size_t threadCount, Work work) {
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) {
            }
            work(t);
        });
    }
    go = true;
    for (auto& thread : threads) thread.join();
}

}  // namespace tovrin::test
