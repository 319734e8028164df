#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <queue>
#include <thread>
#include <utility>
#include <vector>

#include "TovrinPlatform/system/Scheduler.h"

namespace tovrin {

// The scheduler of the running filter: a few worker threads take started and due work in turn;
// one timer thread sleeps on a timerfd of CLOCK_BOOTTIME, so a delay counts the time the machine
// was suspended, and moves work to the workers when it is due.
//
// Destruction drops delayed work that is not yet due, lets the workers finish the work that is,
// and joins every thread.
class LinuxScheduler final : public Scheduler {
  public:
    explicit LinuxScheduler(unsigned workers = 4);
    ~LinuxScheduler() override;

    void start(Work work) override;
    void runAfter(double seconds, Work work) override;
    // Delayed work: the wake-ups of the timer and of a worker are paid once for the whole wait.
    void startWithin(double seconds, Work work) override { runAfter(seconds, std::move(work)); }

  private:
    struct Timer {
        double due;
        uint64_t sequence;
        mutable Work work;
        // The earliest due time first, then submission order.
        bool operator<(const Timer& other) const {
            return due != other.due ? due > other.due : sequence > other.sequence;
        }
    };

    void work();
    void watchTimers();
    void wakeTimerThread();

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Work> due_;
    std::priority_queue<Timer> timers_;
    uint64_t nextSequence_ = 0;
    bool stopping_ = false;
    int timerDescriptor_ = -1;
    int wakeDescriptor_ = -1;
    std::thread timerThread_;
    std::vector<std::thread> workers_;
};

}  // namespace tovrin
