#include "TovrinFilter/FlowEventStream.h"

#include <optional>
#include <thread>
#include <utility>

namespace tovrin {

FlowEventStream::Guard::Guard(std::atomic<bool>& busy) : busy_(busy) {
    while (busy_.exchange(true, std::memory_order_acquire)) {
        for (int spin = 0; busy_.load(std::memory_order_relaxed); ++spin) {
            if (spin > 64) std::this_thread::yield();
        }
    }
}

FlowEventStream::FlowEventStream(size_t capacity, Wake wake)
    : slots_(capacity == 0 ? 1 : capacity, FlowEvent{FlowEvent::Bytes{}}), wake_(std::move(wake)) {}

void FlowEventStream::yield(FlowEvent&& event) {
    // A dropped event is destroyed (its strings freed) after the lock is let go.
    std::optional<FlowEvent> dropped;
    bool wake = false;
    {
        Guard guard(busy_);
        size_t slot;
        if (count_ < slots_.size()) {
            slot = head_ + count_;
            if (slot >= slots_.size()) slot -= slots_.size();
            ++count_;
        } else {
            slot = head_;
            if (++head_ == slots_.size()) head_ = 0;
            ++dropped_;
            dropped.emplace(std::move(slots_[slot]));
        }
        // A slot the consumer moved out of holds only empty values, so nothing is freed here.
        slots_[slot] = std::move(event);
        wake = consumerIdle_;
        consumerIdle_ = false;
    }
    if (wake) wake_();
}

size_t FlowEventStream::take(std::vector<FlowEvent>& batch, size_t max) {
    if (max == 0) max = 1;  // a take of nothing would mark the consumer idle with events waiting
    Guard guard(busy_);
    const size_t taken = count_ < max ? count_ : max;
    if (taken == 0) {
        consumerIdle_ = true;
        return 0;
    }
    for (size_t i = 0; i < taken; ++i) {
        batch.push_back(std::move(slots_[head_]));
        if (++head_ == slots_.size()) head_ = 0;
    }
    count_ -= taken;
    return taken;
}

uint64_t FlowEventStream::dropped() const {
    Guard guard(busy_);
    return dropped_;
}

}  // namespace tovrin
