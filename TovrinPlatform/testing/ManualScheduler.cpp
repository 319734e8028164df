/*
 * Keeps started work in a FIFO and delayed work in a map keyed by due time and submission number.
 * advance moves the ManualClock itself as it fires items. Each item runs with the lock released,
 * so work may start or schedule more work.
 */
#include "TovrinPlatform/testing/ManualScheduler.h"

#include <cmath>

namespace tovrin {

void ManualScheduler::start(Work work) {
    std::lock_guard lock(mutex_);
    started_.push_back(std::move(work));
}

void ManualScheduler::runAfter(double seconds, Work work) {
    // Negative, NaN and infinite delays become zero, so that work falls due now and fires at the
    // next advance, even advance(0).
    const double due = clock_.continuous() + (std::isfinite(seconds) && seconds > 0 ? seconds : 0);
    std::lock_guard lock(mutex_);
    delayed_.emplace(std::make_pair(due, nextSequence_++), std::move(work));
}

size_t ManualScheduler::runReady() {
    size_t count = 0;
    while (true) {
        Work next;
        {
            std::lock_guard lock(mutex_);
            if (started_.empty()) return count;
            next = std::move(started_.front());
            started_.pop_front();
        }
        next();
        ++count;
    }
}

void ManualScheduler::advance(double seconds) {
    const double target = clock_.continuous() + seconds;
    runReady();
    while (true) {
        Work next;
        {
            std::lock_guard lock(mutex_);
            if (delayed_.empty() || delayed_.begin()->first.first > target) break;
            const double due = delayed_.begin()->first.first;
            next = std::move(delayed_.begin()->second);
            delayed_.erase(delayed_.begin());
            // Sets the clock to this item's due time before the item runs, and never moves it
            // backwards.
            if (due > clock_.continuous()) clock_.advance(due - clock_.continuous());
        }
        next();
        runReady();
    }
    // Example: advance(10) with one item due at +2 runs it at +2, then ends the clock at +10.
    if (target > clock_.continuous()) clock_.advance(target - clock_.continuous());
}

size_t ManualScheduler::pendingStarted() const {
    std::lock_guard lock(mutex_);
    return started_.size();
}

size_t ManualScheduler::pendingDelayed() const {
    std::lock_guard lock(mutex_);
    return delayed_.size();
}

}  // namespace tovrin
