/*
 * Records each peer it is asked about, runs the test's hook, then answers with the admit switch as
 * it stands after the hook has run.
 */
#include "TovrinPlatform/testing/FakeControlPeerChecker.h"

namespace tovrin {

void FakeControlPeerChecker::duringCheck(std::function<void(const ControlPeer&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

std::vector<ControlPeer> FakeControlPeerChecker::checked() const {
    std::lock_guard lock(mutex_);
    return checked_;
}

bool FakeControlPeerChecker::admits(const ControlPeer& peer) {
    std::function<void(const ControlPeer&)> hook;
    {
        std::lock_guard lock(mutex_);
        checked_.push_back(peer);
        // Copied so the hook runs unlocked and may call checked or duringCheck without
        // deadlocking.
        hook = hook_;
    }
    if (hook) hook(peer);
    return admits_.load();
}

}  // namespace tovrin
