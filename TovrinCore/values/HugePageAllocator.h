#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <new>

namespace tovrin {

// An allocator for large arrays that every flow reads at random places (the list trie's nodes):
// an array of 2 MiB or more is placed on 2 MiB boundaries and marked for transparent huge pages,
// so that a lookup that reaches a cold part of it does not also miss the TLB and walk the page
// tables, which costs more than the cache miss itself under virtualisation. Smaller arrays, and
// systems where huge pages are switched off, get ordinary memory; the contents never differ.
template <class T>
class HugePageAllocator {
  public:
    using value_type = T;
    static constexpr size_t hugePage = size_t{2} << 20;

    HugePageAllocator() = default;
    template <class U>
    HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

    T* allocate(size_t count) {
        const size_t bytes = count * sizeof(T);
        if (bytes < hugePage) return static_cast<T*>(::operator new(bytes, std::align_val_t(alignof(T))));
        // Whole pages, so that no small allocation shares the last one.
        const size_t rounded = (bytes + hugePage - 1) / hugePage * hugePage;
        void* memory = ::operator new(rounded, std::align_val_t(hugePage));
#ifdef MADV_HUGEPAGE
        // Advice only: without huge pages the array works the same.
        madvise(memory, rounded, MADV_HUGEPAGE);
#endif
        return static_cast<T*>(memory);
    }

    void deallocate(T* memory, size_t count) noexcept {
        const size_t bytes = count * sizeof(T);
        if (bytes < hugePage) {
            ::operator delete(memory, std::align_val_t(alignof(T)));
        } else {
            ::operator delete(memory, std::align_val_t(hugePage));
        }
    }

    template <class U>
    friend bool operator==(const HugePageAllocator&, const HugePageAllocator<U>&) noexcept {
        return true;
    }
};

}  // namespace tovrin
