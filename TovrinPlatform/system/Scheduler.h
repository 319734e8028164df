#pragma once

#include "TovrinPlatform/system/Work.h"

namespace tovrin {

// Work that runs beside the flow path: tasks started now and work due after a delay, each on a
// worker thread, concurrently with other work. Periodic work (a loop that sleeps before each
// pass) is a chain of delayed work, each pass scheduling the next, so that a test can drive it
// with a manual clock. Work must not block for long: it would hold a worker.
//
// Linux: LinuxScheduler, a few worker threads and a timer on the continuous clock. Test double:
// ManualScheduler, which runs started work when asked and fires delayed work as its clock is
// advanced.
class Scheduler {
  public:
    virtual ~Scheduler() = default;

    // Runs work soon, like an unstructured task.
    virtual void start(Work work) = 0;
    // Runs work once `seconds` have passed on the continuous clock (which counts through
    // suspension); work with the same due time runs in submission order.
    virtual void runAfter(double seconds, Work work) = 0;
};

}  // namespace tovrin
