#pragma once

#include <cstddef>

namespace tovrin {

// How the filter process asks the C library's allocator to hold its memory, set once at the start
// before any thread runs.
struct AllocatorSettings {
    // Blocks of at least this size are mapped on their own and given back to the system when freed.
    static constexpr size_t mappedBlockThreshold = 1024 * 1024;

    static void apply();
};

}  // namespace tovrin
