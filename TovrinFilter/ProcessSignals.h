#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "TovrinFilter/FilterRuntime.h"

namespace tovrin {

// The filter process's signals. A peer must never be able to end the process: splicing into a
// socket the peer reset raises SIGPIPE (splice has no MSG_NOSIGNAL), so it is ignored and the
// write fails with EPIPE instead, which ends only that connection. SIGTERM and SIGINT stop the
// provider in an orderly way.
namespace ProcessSignals {

// Ignores SIGPIPE for the whole process. Called before any thread starts, so that none runs a
// moment with the default action, which ends the process.
void ignorePeerSignals();

// Blocks SIGTERM and SIGINT in the calling thread and returns them. Called before any thread
// starts, so that every thread inherits the mask and the signals wait for StopOnSignal's thread
// instead of ending the process.
sigset_t blockStopSignals();

}  // namespace ProcessSignals

// Waits for SIGTERM or SIGINT on a thread of its own, then asks the host to stop. The thread ends
// with the run: it is then woken with a stop signal of its own and joined. A signal from outside
// that arrived meanwhile has its stop finished first.
class StopOnSignal {
  public:
    template <class Stop>
    StopOnSignal(sigset_t stopSignals, FilterRuntime& runtime, Stop stop)
        : thread_([this, stopSignals, &runtime, stop] {
              int signal = 0;
              if (sigwait(&stopSignals, &signal) != 0 || ended_.load()) return;
              runtime.log().lifecycleLogger.log("stopping on signal %{public}ld",
                                                static_cast<int64_t>(signal));
              stop();
          }) {}
    ~StopOnSignal() {
        ended_.store(true);
        pthread_kill(thread_.native_handle(), SIGTERM);
        thread_.join();
    }
    StopOnSignal(const StopOnSignal&) = delete;
    StopOnSignal& operator=(const StopOnSignal&) = delete;

  private:
    std::atomic<bool> ended_ = false;  // before the thread, which reads it
    std::thread thread_;
};

}  // namespace tovrin
