#pragma once

#include <atomic>
#include <memory>
#include <utility>

namespace tovrin {

// A cell holding one immutable value, read without a lock from any thread. Readers take the
// current value with one atomic load and keep it alive for as long as they hold it; writers
// replace it whole, by exchange or by a compare-exchange loop that applies a change to the newest
// value. A reader never sees a half-written value and never waits for a writer.
template <class T>
class AtomicSnapshot {
  public:
    explicit AtomicSnapshot(T initial) : box_(std::make_shared<const T>(std::move(initial))) {}
    explicit AtomicSnapshot(std::shared_ptr<const T> initial) : box_(std::move(initial)) {}

    AtomicSnapshot(const AtomicSnapshot&) = delete;
    AtomicSnapshot& operator=(const AtomicSnapshot&) = delete;

    // The current value, shared: no copy of the value is made.
    std::shared_ptr<const T> load() const { return box_.load(std::memory_order_acquire); }
    // A copy of the current value.
    T value() const { return *load(); }

    void store(T value) { store(std::make_shared<const T>(std::move(value))); }
    void store(std::shared_ptr<const T> value) { box_.exchange(std::move(value), std::memory_order_acq_rel); }

    // Applies change to the newest value until no other writer got in between. change may run
    // more than once and must compute its result from its argument alone.
    template <class Change>
    void update(Change&& change) {
        std::shared_ptr<const T> current = load();
        while (true) {
            auto next = std::make_shared<const T>(change(T(*current)));
            if (box_.compare_exchange_weak(current, std::move(next), std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
                return;
            }
        }
    }

  private:
    std::atomic<std::shared_ptr<const T>> box_;
};

}  // namespace tovrin
