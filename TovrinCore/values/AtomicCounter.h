#pragma once

#include <atomic>
#include <cstdint>

namespace tovrin {

// A 64-bit revision counter that starts at a random value in 1 to 2^63 - 1 and only counts up, so
// a client that polls it notices every change and a restart never repeats an old value.
class AtomicCounter {
  public:
    AtomicCounter();

    AtomicCounter(const AtomicCounter&) = delete;
    AtomicCounter& operator=(const AtomicCounter&) = delete;

    void bump() { value_.fetch_add(1, std::memory_order_acq_rel); }
    uint64_t current() const { return value_.load(std::memory_order_acquire); }

  private:
    std::atomic<uint64_t> value_;
};

}  // namespace tovrin
