#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "TovrinPlatform/live/TrafficRedirect.h"

namespace tovrin {

// A redirect for tests that redirects nothing: it records what the host asked of it, in order,
// and can be told to fail its installation.
class CapturingTrafficRedirect final : public TrafficRedirect {
  public:
    struct DroppedFlow {
        NetworkEndpoint local;
        NetworkEndpoint remote;
        double seconds = 0;
    };

    bool install(uint16_t listenerPort) override;
    void remove() override;
    void dropDatagrams(std::span<const DatagramEnds> flows, double seconds) override;
    void updateFailedDestinations(std::span<const FailedDestinationChange> changes, double seconds) override;
    // Loopback connections are not tracked: nothing to forget.
    void forgetOwnConnection(const NetworkEndpoint&, const NetworkEndpoint&) override {}

    void failInstallation() { failing_ = true; }
    // The listener port of the installed redirect; none when none is installed.
    std::optional<uint16_t> installedPort() const;
    int installations() const;
    int removals() const;
    // How many times flows were dropped, each time any number of them.
    int dropCalls() const;
    std::vector<DroppedFlow> droppedFlows() const;
    // The changes to the destinations of failed connects, in order.
    std::vector<FailedDestinationChange> failedDestinationChanges() const;

  private:
    mutable std::mutex mutex_;
    bool failing_ = false;
    std::optional<uint16_t> installed_;
    int installations_ = 0;
    int removals_ = 0;
    int dropCalls_ = 0;
    std::vector<DroppedFlow> dropped_;
    std::vector<FailedDestinationChange> failedChanges_;
};

}  // namespace tovrin
