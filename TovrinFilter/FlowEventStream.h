#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <absl/functional/any_invocable.h>

#include "TovrinCore/traffic/FlowEvent.h"

namespace tovrin {

// The flow events on their way from the flow callbacks to the traffic history: any number of
// producers, one consumer, and at most `capacity` events waiting (8192 in the filter). A
// producer never waits for the consumer: when the buffer is full its event replaces the oldest
// waiting one, so a burst costs the history its oldest events, never the verdicts their speed.
//
// The buffer is a ring of slots made once; a yield moves the event into a slot under a spin
// lock held for that move alone, and allocates nothing.
//
// The consumer runs in passes: a pass takes events until none waits, and the take that finds
// the buffer empty marks the consumer idle. The next yield then calls `wake` (outside the lock)
// to start a new pass, so exactly one pass runs or is due at a time and events are taken in the
// order they were yielded.
class FlowEventStream {
  public:
    static constexpr size_t defaultCapacity = 8192;
    using Wake = absl::AnyInvocable<void()>;

    FlowEventStream(size_t capacity, Wake wake);
    FlowEventStream(const FlowEventStream&) = delete;
    FlowEventStream& operator=(const FlowEventStream&) = delete;

    // Adds the event, dropping the oldest waiting one when full. The event is moved from.
    void yield(FlowEvent&& event);

    // For the consumer pass only: moves up to `max` of the oldest waiting events to the end of
    // `batch`, oldest first, and gives their number. 0 means none waited, and the consumer is now
    // idle: the pass must end, and the next yield wakes a new one. `batch` should have room
    // reserved, since the move happens under the lock.
    size_t take(std::vector<FlowEvent>& batch, size_t max);

    // Returns once every event yielded so far has been taken and the pass that took the last one
    // has ended; for a stop, when no more events come. It looks every millisecond rather than
    // being told, so an idle consumer never touches the stream again.
    void waitUntilConsumed() const;

    size_t capacity() const { return slots_.size(); }
    // Events dropped to make room, since the stream was made.
    uint64_t dropped() const;

  private:
    class Guard {
      public:
        explicit Guard(std::atomic<bool>& busy);
        ~Guard() { busy_.store(false, std::memory_order_release); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

      private:
        std::atomic<bool>& busy_;
    };

    mutable std::atomic<bool> busy_{false};
    std::vector<FlowEvent> slots_;
    size_t head_ = 0;   // the oldest waiting event
    size_t count_ = 0;  // waiting events
    uint64_t dropped_ = 0;
    bool consumerIdle_ = true;
    Wake wake_;
};

}  // namespace tovrin
