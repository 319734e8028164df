/*
 * Runs queued queries one at a time, taking turns between users. submit files a query under its
 * user and starts it only when none is running. Each finished query takes the next user's turn
 * under the mutex and starts it outside the lock, until no user waits and running_ is cleared.
 */
#include "TovrinFilter/TrafficQueryQueue.h"

#include <utility>

namespace tovrin {

void TrafficQueryQueue::submit(uint32_t user, Scheduler& tasks, Work query) {
    std::unique_lock lock(mutex_);
    std::deque<Query>& queries = waiting_[user];
    // A user joins the turns only when it had nothing waiting, which keeps each user in turns_
    // once.
    if (queries.empty()) turns_.push_back(user);
    queries.push_back(Query{&tasks, std::move(query)});
    if (running_) return;
    running_ = true;
    Query next = takeNext();
    lock.unlock();
    start(std::move(next));
}

TrafficQueryQueue::Query TrafficQueryQueue::takeNext() {
    const uint32_t user = turns_.front();
    turns_.pop_front();
    const auto queries = waiting_.find(user);
    Query next = std::move(queries->second.front());
    queries->second.pop_front();
    if (queries->second.empty()) {
        waiting_.erase(queries);
    } else {
        turns_.push_back(user);
    }
    return next;
}

void TrafficQueryQueue::start(Query query) {
    query.tasks->start([this, work = std::move(query.work)]() mutable {
        work();
        finished();
    });
}

void TrafficQueryQueue::finished() {
    std::unique_lock lock(mutex_);
    if (turns_.empty()) {
        running_ = false;
        return;
    }
    Query next = takeNext();
    lock.unlock();
    start(std::move(next));
}

}  // namespace tovrin
