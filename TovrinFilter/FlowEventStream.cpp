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

FlowEventStream::FlowEventStream(size_t capacity, Wake soon, Wake now)
    : slots_(capacity == 0 ? 1 : capacity, FlowEvent{FlowEvent::Bytes{}}),
      hurryAt_(slots_.size() / 4 == 0 ? 1 : slots_.size() / 4),
      soon_(std::move(soon)),
      now_(std::move(now)) {}

void FlowEventStream::yield(FlowEvent&& event) {
    bool full = false;
    Wake* wake = nullptr;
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
        if (!passDue_) {
            passDue_ = true;
            wake = &soon_;
        } else if (!passThread_ && !hurried_ && count_ >= hurryAt_) {
            hurried_ = true;
            wake = &now_;
        }
    }
    if (full) FlowEvent(std::move(event));  // the dropped event, destroyed here
    if (wake) (*wake)();
}

size_t FlowEventStream::take(std::vector<FlowEvent>& batch, size_t max) {
    if (max == 0) max = 1;  // a take of nothing would mark the consumer idle with events waiting
    const std::thread::id thread = std::this_thread::get_id();
    Guard guard(busy_);
    if (passThread_ && *passThread_ != thread) return 0;
    const size_t taken = count_ < max ? count_ : max;
    if (taken == 0) {
        passDue_ = false;
        hurried_ = false;
        passThread_.reset();
        return 0;
    }
    passThread_ = thread;
    for (size_t i = 0; i < taken; ++i) {
        batch.push_back(std::move(slots_[head_]));
        if (++head_ == slots_.size()) head_ = 0;
    }
    count_ -= taken;
    return taken;
}

void FlowEventStream::waitUntilConsumed() {
    bool hurry = false;
    {
        // A pass due soon is started at once: a stop does not wait out the delay.
        Guard guard(busy_);
        hurry = passDue_ && !passThread_ && !hurried_;
        hurried_ = hurried_ || hurry;
    }
    if (hurry) now_();
    for (;;) {
        {
            Guard guard(busy_);
            if (count_ == 0 && !passDue_) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

uint64_t FlowEventStream::dropped() const {
    Guard guard(busy_);
    return dropped_;
}

}  // namespace tovrin
