#pragma once

// Heap accounting for one benchmark program: including this header (in the program's one source
// file) replaces the global allocation functions, plain and aligned, so that a benchmark can
// report the live and peak heap bytes while it runs.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include <malloc.h>

namespace tovrin::bench {

class CountedHeap {
  public:
    static int64_t live() { return live_.load(std::memory_order_relaxed); }
    static int64_t peak() { return peak_.load(std::memory_order_relaxed); }
    // Starts a new peak at the bytes live now.
    static void resetPeak() { peak_.store(live(), std::memory_order_relaxed); }

    static void* allocate(size_t size, size_t alignment) {
        size = size == 0 ? 1 : size;
        void* memory = alignment <= alignof(std::max_align_t)
                           ? std::malloc(size)
                           : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
        if (!memory) throw std::bad_alloc();
        const auto bytes = static_cast<int64_t>(malloc_usable_size(memory));
        const int64_t now = live_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
        int64_t peak = peak_.load(std::memory_order_relaxed);
        while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
        }
        return memory;
    }
    static void release(void* memory) noexcept {
        if (!memory) return;
        live_.fetch_sub(static_cast<int64_t>(malloc_usable_size(memory)), std::memory_order_relaxed);
        std::free(memory);
    }

  private:
    static inline std::atomic<int64_t> live_{0};
    static inline std::atomic<int64_t> peak_{0};
};

}  // namespace tovrin::bench

// The replaced operators pair malloc with free themselves; the compiler cannot see that pairing.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    return tovrin::bench::CountedHeap::allocate(size, 1);
}
void* operator new[](std::size_t size) {
    return tovrin::bench::CountedHeap::allocate(size, 1);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return tovrin::bench::CountedHeap::allocate(size, static_cast<size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return tovrin::bench::CountedHeap::allocate(size, static_cast<size_t>(alignment));
}
void operator delete(void* memory) noexcept {
    tovrin::bench::CountedHeap::release(memory);
}
void operator delete[](void* memory) noexcept {
    tovrin::bench::CountedHeap::release(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    tovrin::bench::CountedHeap::release(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    tovrin::bench::CountedHeap::release(memory);
}
void operator delete(void* memory, std::align_val_t) noexcept {
    tovrin::bench::CountedHeap::release(memory);
}
void operator delete[](void* memory, std::align_val_t) noexcept {
    tovrin::bench::CountedHeap::release(memory);
}
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept {
    tovrin::bench::CountedHeap::release(memory);
}
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept {
    tovrin::bench::CountedHeap::release(memory);
}
#pragma GCC diagnostic pop
