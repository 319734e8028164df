#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <set>
#include <utility>

#include <absl/functional/any_invocable.h>

namespace tovrin {

// The DNS answers the live host has read but not yet shown to the filter, and what waits for them.
// An app may connect the moment it reads an answer, while the host is still deciding the lookup's
// flow and holds the answer: a connection decided by its address then would miss the name. So a
// new connection's decision waits until every answer that had reached the machine before it was
// shown (or its flow dropped), and only that long: answers that come later never hold it up.
//
// The counts are kept by the datagram source's thread and the first loop and read from any
// thread; the held answers and the waiting tasks are the first loop's own.
class HeldAnswers {
  public:
    using Task = absl::AnyInvocable<void()>;

    // A datagram handed to the first loop, and taken in there.
    void posted() { posted_.fetch_add(1); }
    void taken() { taken_.fetch_add(1); }
    // Every datagram handed over was taken in and no answer is held: nothing to wait for. Any thread.
    bool none() const {
        const uint64_t posted = posted_.load();
        return taken_.load() == posted && heldCount_.load() == 0;
    }

    // First loop: a flow the filter is still deciding holds an answer. The ticket is given back
    // once that flow's answers were shown or dropped.
    uint64_t hold();
    // First loop: runs the tasks that waited only for answers held up to this one.
    void release(uint64_t ticket);
    // First loop, after it took in the datagrams handed over so far: runs `then` once every answer
    // held now was released, at once when none is.
    void afterHeld(Task then);
    // First loop, when it stops: the waiting tasks are dropped unrun.
    void clear();

  private:
    void runReleased();

    std::atomic<uint64_t> posted_ = 0;
    std::atomic<uint64_t> taken_ = 0;
    std::atomic<size_t> heldCount_ = 0;
    std::set<uint64_t> held_;
    uint64_t lastTicket_ = 0;
    // Each task with the last ticket held when it began to wait, in that order.
    std::deque<std::pair<uint64_t, Task>> waiting_;
};

}  // namespace tovrin
