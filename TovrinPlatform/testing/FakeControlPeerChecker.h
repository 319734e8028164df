#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "TovrinPlatform/control/ControlPeerChecker.h"

namespace tovrin {

// A peer checker for tests: it admits every peer, or none, as set, and remembers whom it was
// asked about. A hook runs inside each check, on the checking worker, so a test can hold a check
// there while it changes the world (ends the peer's process, for instance).
class FakeControlPeerChecker final : public ControlPeerChecker {
  public:
    void setAdmits(bool admits) { admits_.store(admits); }
    void duringCheck(std::function<void(const ControlPeer&)> hook);

    // The peers checked so far, in order.
    std::vector<ControlPeer> checked() const;

    bool admits(const ControlPeer& peer) override;

  private:
    std::atomic<bool> admits_ = true;
    mutable std::mutex mutex_;
    std::function<void(const ControlPeer&)> hook_;
    std::vector<ControlPeer> checked_;
};

}  // namespace tovrin
