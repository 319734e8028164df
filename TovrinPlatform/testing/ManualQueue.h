#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

#include "TovrinPlatform/system/SerialQueue.h"

namespace tovrin {

// A serial queue for tests: submitted work waits until the test runs it, on the test's thread,
// one item at a time in submission order. Work may be submitted from any thread.
class ManualQueue final : public SerialQueue {
  public:
    explicit ManualQueue(std::string label = "manual") : label_(std::move(label)) {}

    void async(Work work) override;
    std::string_view label() const override { return label_; }

    // Runs the oldest waiting item; false when none waits.
    bool runOne();
    // Runs items until none waits, including items submitted meanwhile; the number run.
    size_t runAll();
    size_t pending() const;

  private:
    std::string label_;
    mutable std::mutex mutex_;
    std::deque<Work> work_;
};

}  // namespace tovrin
