#include "TovrinPlatform/live/HeldAnswers.h"

namespace tovrin {

uint64_t HeldAnswers::hold() {
    held_.insert(++lastTicket_);
    heldCount_.store(held_.size());
    return lastTicket_;
}

void HeldAnswers::release(uint64_t ticket) {
    if (held_.erase(ticket) == 0) return;
    heldCount_.store(held_.size());
    runReleased();
}

void HeldAnswers::afterHeld(Task then) {
    waiting_.emplace_back(lastTicket_, std::move(then));
    runReleased();
}

void HeldAnswers::runReleased() {
    // Tasks wait in the order of their tickets: once the first need not wait, the next may not either.
    while (!waiting_.empty() && (held_.empty() || waiting_.front().first < *held_.begin())) {
        Task task = std::move(waiting_.front().second);
        waiting_.pop_front();
        task();
    }
}

void HeldAnswers::clear() {
    waiting_.clear();
    held_.clear();
    heldCount_.store(0);
}

}  // namespace tovrin
