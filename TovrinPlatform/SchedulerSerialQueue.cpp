#include "TovrinPlatform/SchedulerSerialQueue.h"

namespace tovrin {

namespace {

// Items one pass runs before it yields its worker to other work, so that a busy queue cannot
// hold a worker for good.
constexpr int itemsPerPass = 16;

}  // namespace

SchedulerSerialQueue::SchedulerSerialQueue(std::string label, Scheduler& scheduler)
    : label_(std::move(label)), scheduler_(scheduler) {}

void SchedulerSerialQueue::async(Work work) {
    {
        std::lock_guard lock(pending_->mutex);
        pending_->work.push_back(std::move(work));
        if (pending_->draining) return;
        pending_->draining = true;
    }
    scheduler_.start([pending = pending_, &scheduler = scheduler_] { drain(pending, scheduler); });
}

void SchedulerSerialQueue::drain(const std::shared_ptr<Pending>& pending, Scheduler& scheduler) {
    for (int ran = 0; ran < itemsPerPass; ++ran) {
        Work next;
        {
            std::lock_guard lock(pending->mutex);
            if (pending->work.empty()) {
                pending->draining = false;
                return;
            }
            next = std::move(pending->work.front());
            pending->work.pop_front();
        }
        next();
    }
    // Still draining: the next pass continues where this one stopped.
    scheduler.start([pending, &scheduler] { drain(pending, scheduler); });
}

}  // namespace tovrin
