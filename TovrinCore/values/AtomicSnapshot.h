#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

namespace tovrin {

// A cell holding one immutable value, read from any thread without a blocking lock. Readers take
// the current value with one guarded load and keep it alive for as long as they hold it;
// writers replace it whole, by exchange or by a compare-exchange loop that applies a change to
// the newest value. A reader never sees a half-written value.
//
// The cell is a shared pointer guarded by a one-word spin guard that readers and writers alike
// hold only for the few instructions that copy or swap that pointer (one reference-count
// change), never while a value is built or destroyed, so a wait is a few instructions long.
// std::atomic<std::shared_ptr> of the standard library works the same way, but its guard releases without
// release ordering, which is a data race by the memory model and what ThreadSanitizer reports; this guard
// orders every access it protects.
template <class T>
class AtomicSnapshot {
  public:
    explicit AtomicSnapshot(T initial) : box_(std::make_shared<const T>(std::move(initial))) {}
    explicit AtomicSnapshot(std::shared_ptr<const T> initial) : box_(std::move(initial)) {}

    AtomicSnapshot(const AtomicSnapshot&) = delete;
    AtomicSnapshot& operator=(const AtomicSnapshot&) = delete;

    // The current value, shared: no copy of the value is made.
    std::shared_ptr<const T> load() const {
        Guard guard(busy_);
        return box_;
    }
    // A copy of the current value.
    T value() const { return *load(); }

    void store(T value) { store(std::make_shared<const T>(std::move(value))); }
    // The old value is released after the guard is let go, so destroying it never holds up readers.
    void store(std::shared_ptr<const T> value) {
        {
            Guard guard(busy_);
            box_.swap(value);
        }
    }

    // Applies change to the newest value until no other writer got in between. change may run
    // more than once and must compute its result from its argument alone.
    template <class Change>
    void update(Change&& change) {
        std::shared_ptr<const T> current = load();
        while (true) {
            auto next = std::make_shared<const T>(change(T(*current)));
            std::shared_ptr<const T> newest;
            {
                Guard guard(busy_);
                // Identity, not value: the loaded box is still held, so its address is not reused.
                if (box_ == current) {
                    box_.swap(next);
                    return;  // the old box goes with `next`, after the guard is let go
                }
                newest = box_;
            }
            current = std::move(newest);
        }
    }

  private:
    class Guard {
      public:
        explicit Guard(std::atomic<bool>& busy) : busy_(busy) {
            while (busy_.exchange(true, std::memory_order_acquire)) {
                for (int spin = 0; busy_.load(std::memory_order_relaxed); ++spin) {
                    if (spin > 64) std::this_thread::yield();
                }
            }
        }
        ~Guard() { busy_.store(false, std::memory_order_release); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

      private:
        std::atomic<bool>& busy_;
    };

    mutable std::atomic<bool> busy_{false};
    std::shared_ptr<const T> box_;
};

}  // namespace tovrin
