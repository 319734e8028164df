#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "TovrinPlatform/live/NftablesRedirect.h"
#include "TovrinPlatform/log/Logger.h"

namespace tovrin {

// Renews a table's UDP lease for `leaseSeconds` on a thread of its own, every `interval`, until it is
// destroyed, so that new UDP flows pass while the process runs and are dropped soon after it was killed. The
// interval must sit well inside the lease, so that a loaded machine's late renewal never lets it
// lapse. It must be destroyed before the table it renews.
class NftablesLeaseHeartbeat {
  public:
    NftablesLeaseHeartbeat(NftablesRedirect& table, double leaseSeconds, std::chrono::milliseconds interval,
                           const Logger& logger);
    ~NftablesLeaseHeartbeat();
    NftablesLeaseHeartbeat(const NftablesLeaseHeartbeat&) = delete;
    NftablesLeaseHeartbeat& operator=(const NftablesLeaseHeartbeat&) = delete;

  private:
    void run();

    NftablesRedirect& table_;
    const double leaseSeconds_;
    const std::chrono::milliseconds interval_;
    const Logger& logger_;
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace tovrin
