#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "TovrinPlatform/Scheduler.h"
#include "TovrinPlatform/SerialQueue.h"

namespace tovrin {

// A serial queue without a thread of its own: its work runs one item at a time, in submission
// order, on the scheduler's workers. Many short-lived queues (one per control connection) then
// share a few threads. A queue that goes away still runs the work already submitted.
class SchedulerSerialQueue final : public SerialQueue {
  public:
    SchedulerSerialQueue(std::string label, Scheduler& scheduler);

    void async(Work work) override;
    std::string_view label() const override { return label_; }

  private:
    // Held by the queue and by the pass that drains it, so a pass may outlive the queue.
    struct Pending {
        std::mutex mutex;
        std::deque<Work> work;
        bool draining = false;
    };
    static void drain(const std::shared_ptr<Pending>& pending, Scheduler& scheduler);

    std::string label_;
    Scheduler& scheduler_;
    std::shared_ptr<Pending> pending_ = std::make_shared<Pending>();
};

}  // namespace tovrin
