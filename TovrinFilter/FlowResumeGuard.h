#pragma once

#include <mutex>

namespace tovrin {

// Makes sure a paused flow gets exactly one verdict: its identity lookup and its time-out share
// one guard, and only the first of them to claim it resumes the flow.
class FlowResumeGuard {
  public:
    bool isResumed() const {
        std::lock_guard lock(mutex_);
        return resumed_;
    }
    // True for the first caller only.
    bool claim() {
        std::lock_guard lock(mutex_);
        const bool first = !resumed_;
        resumed_ = true;
        return first;
    }

  private:
    mutable std::mutex mutex_;
    bool resumed_ = false;
};

}  // namespace tovrin
