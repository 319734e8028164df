#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "TovrinPlatform/live/ConnectionTracking.h"
#include "TovrinPlatform/live/NftablesLeaseHeartbeat.h"
#include "TovrinPlatform/live/NftablesRedirect.h"
#include "TovrinPlatform/live/TrafficRedirect.h"
#include "TovrinPlatform/log/Logger.h"

namespace tovrin {

// The live host's redirect as the filter's own nftables table in the current network namespace.
// While the table is installed, a heartbeat renews its UDP lease; a process killed outright stops
// renewing it, and its table then drops new UDP flows as it refuses new TCP connections.
class NftablesTrafficRedirect final : public TrafficRedirect {
  public:
    static constexpr const char* defaultTable = "tovrin";
    // The mark of the host's own connections (the letters "tv").
    static constexpr uint32_t defaultBypassMark = 0x7476;
    // Renewed every second, the lease lapses only after five without a renewal, so a loaded machine
    // never drops a running filter's UDP, and a killed filter's table drops new UDP flows within
    // five seconds.
    static constexpr double defaultLeaseSeconds = 5;
    static constexpr std::chrono::milliseconds defaultLeaseRenewal{1000};

    NftablesTrafficRedirect(std::string table, uint32_t bypassMark, const Logger& logger,
                            double leaseSeconds = defaultLeaseSeconds,
                            std::chrono::milliseconds leaseRenewal = defaultLeaseRenewal);

    bool install(uint16_t listenerPort) override;
    void remove() override;
    void dropDatagrams(std::span<const DatagramEnds> flows, double seconds) override;
    void updateFailedDestinations(std::span<const FailedDestinationChange> changes, double seconds) override;
    void forgetOwnConnection(const NetworkEndpoint& local, const NetworkEndpoint& remote) override;

  private:
    std::string table_;
    uint32_t bypassMark_;
    const Logger& logger_;
    double leaseSeconds_;
    std::chrono::milliseconds leaseRenewal_;
    std::mutex mutex_;
    std::unique_ptr<NftablesRedirect> installed_;
    std::unique_ptr<NftablesLeaseHeartbeat> heartbeat_;  // renews installed_'s lease; goes first
    // Made at the first install, in the namespace of the table; kept to the end.
    std::mutex trackingMutex_;
    std::unique_ptr<ConnectionTracking> tracking_;
};

}  // namespace tovrin
