#include "TovrinFilter/FlowEventStream.h"

#include <chrono>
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
    bool full = false;
    bool wake = false;
    {
        Guard guard(busy_);
        if (count_ < slots_.size()) {
            size_t slot = head_ + count_;
            if (slot >= slots_.size()) slot -= slots_.size();
            ++count_;
            // A slot the consumer moved out of holds only empty values: nothing is freed here.
            slots_[slot] = std::move(event);
        } else {
            full = true;
            // The oldest event comes out into `event`, to be freed after the lock is let go.
            std::swap(slots_[head_], event);
            if (++head_ == slots_.size()) head_ = 0;
            ++dropped_;
        }
        wake = consumerIdle_;
        consumerIdle_ = false;
    }
    if (full) FlowEvent(std::move(event));  // the dropped event, destroyed here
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

void FlowEventStream::waitUntilConsumed() const {
    for (;;) {
        {
            Guard guard(busy_);
            if (count_ == 0 && consumerIdle_) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

uint64_t FlowEventStream::dropped() const {
    Guard guard(busy_);
    return dropped_;
}

}  // namespace tovrin
