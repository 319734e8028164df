/*
 * Queues work under a lock and runs it only when the test calls runOne or runAll.
 */
#include "TovrinPlatform/testing/ManualQueue.h"

namespace tovrin {

void ManualQueue::async(Work work) {
    std::lock_guard lock(mutex_);
    work_.push_back(std::move(work));
}

bool ManualQueue::runOne() {
    Work next;
    {
        std::lock_guard lock(mutex_);
        if (work_.empty()) return false;
        // Moved out before running, so the work runs unlocked and may call async; runAll then runs
        // that item too.
        next = std::move(work_.front());
        work_.pop_front();
    }
    next();
    return true;
}

size_t ManualQueue::runAll() {
    size_t count = 0;
    while (runOne()) ++count;
    return count;
}

size_t ManualQueue::pending() const {
    std::lock_guard lock(mutex_);
    return work_.size();
}

}  // namespace tovrin
