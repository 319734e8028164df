#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "TovrinPlatform/log/Logger.h"

namespace tovrin {

// Waits for SIGTERM, SIGINT or SIGHUP on a thread of its own from the moment the process blocked
// them, logs "stopping on signal N" and then runs the stop its current stage set: ending the list
// loading of the start, ending the host's run. A stop that came before a stage set its own runs
// that stage's stop at once, so a stop during the start ends the start too, and nothing is
// decided after the stop's line. The thread ends with the process's run: it is then woken with a
// stop signal of its own and joined. A signal from outside that arrived meanwhile has its stop
// finished first.
class StopOnSignal {
  public:
    // The signals are blocked in every thread already (ProcessSignals::blockStopSignals).
    StopOnSignal(sigset_t stopSignals, const Logger& logger);
    ~StopOnSignal();
    StopOnSignal(const StopOnSignal&) = delete;
    StopOnSignal& operator=(const StopOnSignal&) = delete;

    // Sets what a stop does from now on, in place of what was set before; runs it at once when
    // the stop came already.
    void onStop(std::function<void()> stop);
    // Whether a stop signal came.
    bool stopped() const { return stopped_.load(); }

  private:
    std::mutex mutex_;
    std::function<void()> stop_;
    std::atomic<bool> stopped_ = false;
    std::atomic<bool> ended_ = false;  // before the thread, which reads both
    std::thread thread_;
};

}  // namespace tovrin
