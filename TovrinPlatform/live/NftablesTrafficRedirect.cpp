/*
 * Holds at most one installed NftablesRedirect at a time, under mutex_, with a lease heartbeat
 * that exists only while that table does. The TrafficRedirect calls are passed to the table and do
 * nothing while none is installed. Connection tracking has its own mutex, so forgetting a
 * connection never waits on an install or a table change.
 */
#include "TovrinPlatform/live/NftablesTrafficRedirect.h"

#include "TovrinPlatform/provider/FilterFlow.h"

namespace tovrin {

NftablesTrafficRedirect::NftablesTrafficRedirect(std::string table, uint32_t bypassMark, const Logger& logger,
                                                 double leaseSeconds, std::chrono::milliseconds leaseRenewal)
    : table_(std::move(table)),
      bypassMark_(bypassMark),
      logger_(logger),
      leaseSeconds_(leaseSeconds),
      leaseRenewal_(leaseRenewal) {}

bool NftablesTrafficRedirect::install(uint16_t listenerPort) {
    std::lock_guard lock(mutex_);
    // The old heartbeat refers to the table that the assignment below destroys, so it is stopped
    // before that happens.
    heartbeat_.reset();
    {
        std::lock_guard trackingLock(trackingMutex_);
        // Made only at the first install and kept through later installs and removes.
        if (!tracking_) tracking_ = std::make_unique<ConnectionTracking>();
    }
    installed_ = NftablesRedirect::install({table_, listenerPort, bypassMark_, leaseSeconds_}, logger_);
    // On failure installed_ stays empty and no heartbeat runs, so the forwarding calls do nothing.
    if (!installed_) return false;
    heartbeat_ = std::make_unique<NftablesLeaseHeartbeat>(*installed_, leaseSeconds_, leaseRenewal_, logger_);
    return true;
}

void NftablesTrafficRedirect::remove() {
    std::lock_guard lock(mutex_);
    // The heartbeat stops first, so that it never renews a table that is going.
    heartbeat_.reset();
    if (installed_) installed_->remove();
    installed_.reset();
}

void NftablesTrafficRedirect::dropDatagrams(std::span<const DatagramEnds> flows, double seconds) {
    std::lock_guard lock(mutex_);
    if (installed_) installed_->dropDatagrams(flows, seconds);
}

void NftablesTrafficRedirect::updateFailedDestinations(std::span<const FailedDestinationChange> changes,
                                                       double seconds) {
    std::lock_guard lock(mutex_);
    if (installed_) installed_->updateFailedDestinations(changes, seconds);
}

void NftablesTrafficRedirect::forgetOwnConnection(const NetworkEndpoint& local, const NetworkEndpoint& remote) {
    std::lock_guard lock(trackingMutex_);
    if (tracking_) tracking_->forget(FilterFlow::tcp, local, remote);
}

}  // namespace tovrin
