#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "TovrinPlatform/system/Scheduler.h"
#include "TovrinPlatform/testing/ManualClock.h"

namespace tovrin {

// A scheduler for tests, driven by hand on the test's thread. Started work waits for runReady();
// delayed work is due on the continuous clock of the given ManualClock and fires as advance()
// moves that clock: each due item in due order, with the clock set to its due time, and the work
// it starts run before the next item fires. So a 2.0-second time-out or a loop that sleeps ten
// seconds is tested without sleeping.
class ManualScheduler final : public Scheduler {
  public:
    explicit ManualScheduler(ManualClock& clock) : clock_(clock) {}

    void start(Work work) override;
    void runAfter(double seconds, Work work) override;
    // Started work: it runs at the next runReady, the earliest its caller allows, so a test sees
    // its effect without moving the clock.
    void startWithin(double, Work work) override { start(std::move(work)); }

    // Runs started work until none waits, including work started meanwhile; the number run.
    size_t runReady();
    // Moves the clock `seconds` forward, firing what falls due on the way, then runs ready work.
    void advance(double seconds);

    size_t pendingStarted() const;
    size_t pendingDelayed() const;

  private:
    ManualClock& clock_;
    mutable std::mutex mutex_;
    std::deque<Work> started_;
    // By due time, then submission order.
    std::map<std::pair<double, uint64_t>, Work> delayed_;
    uint64_t nextSequence_ = 0;
};

}  // namespace tovrin
