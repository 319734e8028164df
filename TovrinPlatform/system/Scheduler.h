#pragma once

#include "TovrinPlatform/system/Work.h"

namespace tovrin {

// Work that runs beside the flow path: tasks started now and work due after a delay, each on a
// worker thread, concurrently with other work. Periodic work (a loop that sleeps before each
// pass) is a chain of delayed work, each pass scheduling the next, so that a test can drive it
// with a manual clock. Work must not block for long: it would hold a worker.
//
// Linux: LinuxScheduler, a few worker threads and a timer on the continuous clock. Test double:
// ManualScheduler, which runs started work (and work started within a time) when asked and fires
// delayed work as its clock is advanced.
class Scheduler {
  public:
    virtual ~Scheduler() = default;

    // Runs work soon, like an unstructured task.
    virtual void start(Work work) = 0;
    // Runs work once `seconds` have passed on the continuous clock (which counts through
    // suspension); work with the same due time runs in submission order.
    virtual void runAfter(double seconds, Work work) = 0;
    // Runs work within `seconds`, at a time the scheduler chooses: work that is started for each
    // of many small items (a consumer woken for each new one) runs in fewer, larger passes, one
    // wake-up each, when it may wait that long. The Linux scheduler holds it back the whole time,
    // as delayed work; a test double may run it as started work.
    virtual void startWithin(double seconds, Work work) = 0;
};

}  // namespace tovrin
