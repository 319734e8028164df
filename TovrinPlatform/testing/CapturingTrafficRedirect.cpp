/*
 * Records each request made to the redirect under one mutex. install and remove set or clear the
 * listener port and count their calls. dropDatagrams appends every flow of a call to one flat list
 * and counts the call. updateFailedDestinations appends its changes in order. The accessors return
 * copies.
 */
#include "TovrinPlatform/testing/CapturingTrafficRedirect.h"

namespace tovrin {

bool CapturingTrafficRedirect::install(uint16_t listenerPort) {
    std::lock_guard lock(mutex_);
    // While failing, install changes nothing, not even the installation count.
    if (failing_) return false;
    installed_ = listenerPort;
    ++installations_;
    return true;
}

void CapturingTrafficRedirect::remove() {
    std::lock_guard lock(mutex_);
    // A removal is counted even when nothing is installed.
    installed_.reset();
    ++removals_;
}

void CapturingTrafficRedirect::dropDatagrams(std::span<const DatagramEnds> flows, double seconds) {
    std::lock_guard lock(mutex_);
    for (const DatagramEnds& flow : flows) dropped_.push_back({flow.local, flow.remote, seconds});
    ++dropCalls_;
}

// The seconds argument is not recorded.
void CapturingTrafficRedirect::updateFailedDestinations(std::span<const FailedDestinationChange> changes, double) {
    std::lock_guard lock(mutex_);
    failedChanges_.insert(failedChanges_.end(), changes.begin(), changes.end());
}

std::vector<FailedDestinationChange> CapturingTrafficRedirect::failedDestinationChanges() const {
    std::lock_guard lock(mutex_);
    return failedChanges_;
}

int CapturingTrafficRedirect::dropCalls() const {
    std::lock_guard lock(mutex_);
    return dropCalls_;
}

std::optional<uint16_t> CapturingTrafficRedirect::installedPort() const {
    std::lock_guard lock(mutex_);
    return installed_;
}

int CapturingTrafficRedirect::installations() const {
    std::lock_guard lock(mutex_);
    return installations_;
}

int CapturingTrafficRedirect::removals() const {
    std::lock_guard lock(mutex_);
    return removals_;
}

std::vector<CapturingTrafficRedirect::DroppedFlow> CapturingTrafficRedirect::droppedFlows() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

}  // namespace tovrin
