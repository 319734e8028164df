#pragma once

#include <cstdint>
#include <limits>

namespace tovrin {

// Sums of traffic counters stop at the largest count instead of wrapping: a wrapped sum would show
// a plainly wrong small total, a stopped one at least shows "more than ever fits".
struct Saturating {
    static constexpr uint64_t add(uint64_t a, uint64_t b) {
        uint64_t sum = 0;
        return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
    }
};

}  // namespace tovrin
