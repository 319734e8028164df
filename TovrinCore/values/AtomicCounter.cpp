#include "TovrinCore/values/AtomicCounter.h"

#include <cstdlib>

#include <openssl/rand.h>

namespace tovrin {

namespace {

// Uniform in 1 to 2^63 - 1: a draw below 2^63 - 1, by rejection, plus one.
uint64_t drawStart() {
    constexpr uint64_t bound = (uint64_t{1} << 63) - 1;
    while (true) {
        uint64_t draw = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&draw), sizeof draw) != 1) std::abort();
        draw &= (uint64_t{1} << 63) - 1;  // 0 to 2^63 - 1
        if (draw < bound) return draw + 1;
    }
}

}  // namespace

AtomicCounter::AtomicCounter() : value_(drawStart()) {}

}  // namespace tovrin
