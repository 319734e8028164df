#include "TovrinCore/values/AtomicCounter.h"

#include "TovrinCore/values/RandomBytes.h"

namespace tovrin {

namespace {

// Uniform in 1 to 2^63 - 1: a draw below 2^63 - 1, by rejection, plus one.
uint64_t drawStart() {
    constexpr uint64_t bound = (uint64_t{1} << 63) - 1;
    while (true) {
        const uint64_t draw = RandomBytes::uint64() & bound;  // 0 to 2^63 - 1
        if (draw < bound) return draw + 1;
    }
}

}  // namespace

AtomicCounter::AtomicCounter() : value_(drawStart()) {}

}  // namespace tovrin
