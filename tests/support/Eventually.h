#pragma once

#include <chrono>
#include <thread>

namespace tovrin::test {

// Waits for something other threads do; gives up after a minute so that a fault fails the test
// instead of hanging it, while a slow, loaded machine still gets there.
template <class Predicate>
bool eventually(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace tovrin::test
