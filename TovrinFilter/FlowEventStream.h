#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <thread>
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
// the buffer empty marks the consumer idle. The next yield then calls `soon` (outside the lock),
// which starts a pass within a short delay: the events of a busy spell are taken by one pass per
// delay, not one wake-up of another thread each, while a lone event still reaches the history
// within the delay. A yield that finds a quarter of the buffer waiting while that pass has not
// begun calls `now`, which starts a pass at once, so that a burst is not lost to the delay. Passes
// never overlap, and events are taken in the order they were yielded.
class FlowEventStream {
  public:
    static constexpr size_t defaultCapacity = 8192;
    using Wake = absl::AnyInvocable<void()>;

    FlowEventStream(size_t capacity, Wake soon, Wake now);
    FlowEventStream(const FlowEventStream&) = delete;
    FlowEventStream& operator=(const FlowEventStream&) = delete;

    // Adds the event, dropping the oldest waiting one when full. The event is moved from.
    void yield(FlowEvent&& event);

    // For the consumer pass only: moves up to `max` of the oldest waiting events to the end of
    // `batch`, oldest first, and gives their number. 0 means none waited, and the consumer is now
    // idle: the pass must end, and the next yield wakes a new one. A pass is the takes of one
    // thread from its first to the one that gives 0: a take from another thread meanwhile (a pass
    // started twice) gives 0 and changes nothing, `batch` included, so that pass ends at once; a
    // pass touches what passes share only after a take gave it events. `batch` should have room
    // reserved, since the move happens under the lock.
    size_t take(std::vector<FlowEvent>& batch, size_t max);

    // Returns once every event yielded so far has been taken and the pass that took the last one
    // has ended; for a stop, when no more events come. A pass due soon is started at once
    // (`now`). It looks every millisecond rather than being told, so an idle consumer never
    // touches the stream again.
    void waitUntilConsumed();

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
    // A pass is due or runs; the one due was hurried; the thread whose pass runs, if one does.
    bool passDue_ = false;
    bool hurried_ = false;
    std::optional<std::thread::id> passThread_;
    // Events waiting at which a pass that has not begun is started at once.
    size_t hurryAt_;
    Wake soon_;
    Wake now_;
};

}  // namespace tovrin
