#pragma once

#include <string_view>

#include "TovrinPlatform/system/Work.h"

namespace tovrin {

// A queue that runs its work one item at a time, in the order it was submitted, away from the
// submitting thread. Linux: LinuxSerialQueue, one thread per queue. Test double: ManualQueue,
// which runs work only when the test says so.
class SerialQueue {
  public:
    virtual ~SerialQueue() = default;

    // Submits work and returns at once.
    virtual void async(Work work) = 0;
    virtual std::string_view label() const = 0;
};

}  // namespace tovrin
