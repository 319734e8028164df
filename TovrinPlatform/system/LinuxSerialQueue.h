#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "TovrinPlatform/system/SerialQueue.h"

namespace tovrin {

// A serial queue with a thread of its own. The thread is named after the label (cut to the 15
// characters Linux keeps) and runs at the queue's priority: user-initiated work at the normal
// nice value, utility work at nice 5, so that list parsing yields to the flow path.
//
// Destruction runs the work already submitted, then ends the thread.
class LinuxSerialQueue final : public SerialQueue {
  public:
    enum class Priority { userInitiated, utility };
    static constexpr int utilityNice = 5;

    LinuxSerialQueue(std::string label, Priority priority);
    ~LinuxSerialQueue() override;

    void async(Work work) override;
    std::string_view label() const override { return label_; }

  private:
    void run(Priority priority);

    std::string label_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Work> work_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace tovrin
