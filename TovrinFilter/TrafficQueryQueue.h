#pragma once

#include <cstdint>
#include <deque>
#include <mutex>

#include <absl/container/flat_hash_map.h>

#include "TovrinPlatform/system/Scheduler.h"
#include "TovrinPlatform/system/Work.h"

namespace tovrin {

// The control interface's requests that wait for the traffic history, shared fairly between the
// users who send them. The history answers one request at a time, and one over a long history
// takes a while, so a user with many connections could otherwise queue hundreds of requests ahead
// of everyone else's. Here each user's requests wait in the order they came, the users take
// turns, one request each, and only the request whose turn it is goes to a scheduler. So a
// request waits for the one under way and at most one of each other user with requests waiting,
// however many those users sent, and waiting requests hold no worker.
//
// What waits is bounded by the control socket's limits on connections and unanswered requests.
class TrafficQueryQueue {
  public:
    TrafficQueryQueue() = default;
    TrafficQueryQueue(const TrafficQueryQueue&) = delete;
    TrafficQueryQueue& operator=(const TrafficQueryQueue&) = delete;

    // Queues `user`'s query; in its turn it runs as a task started on `tasks`, which must outlive
    // it. Returns at once.
    void submit(uint32_t user, Scheduler& tasks, Work query);

  private:
    struct Query {
        Scheduler* tasks;
        Work work;
    };

    // The first query of the user whose turn it is; that user goes to the back of the turns when
    // it has more. Only with queries waiting, under the lock.
    Query takeNext();
    // Starts the query, and when it has run, the next one in turn.
    void start(Query query);
    void finished();

    std::mutex mutex_;
    absl::flat_hash_map<uint32_t, std::deque<Query>> waiting_;
    // The users with queries waiting, each once, in the order of their turns.
    std::deque<uint32_t> turns_;
    bool running_ = false;
};

}  // namespace tovrin
