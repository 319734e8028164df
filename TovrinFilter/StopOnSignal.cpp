#include "TovrinFilter/StopOnSignal.h"

#include <pthread.h>

#include <cstdint>

namespace tovrin {

StopOnSignal::StopOnSignal(sigset_t stopSignals, const Logger& logger)
    : thread_([this, stopSignals, &logger] {
          int signal = 0;
          if (sigwait(&stopSignals, &signal) != 0 || ended_.load()) return;
          logger.log("stopping on signal %{public}ld", static_cast<int64_t>(signal));
          // Under the lock, so that a stage setting its stop either sees this one or is seen.
          std::lock_guard lock(mutex_);
          stopped_.store(true);
          if (stop_) stop_();
      }) {}

StopOnSignal::~StopOnSignal() {
    ended_.store(true);
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
}

void StopOnSignal::onStop(std::function<void()> stop) {
    std::lock_guard lock(mutex_);
    stop_ = std::move(stop);
    if (stopped_.load() && stop_) stop_();
}

}  // namespace tovrin
