#pragma once

#include <cstdint>
#include <span>

#include "TovrinPlatform/live/DatagramEnds.h"

namespace tovrin {

// The kernel's side of live filtering: the rule that sends the machine's new outbound TCP
// connections to the host's listener, and the set of UDP flows the filter dropped. Linux:
// NftablesTrafficRedirect; test double: CapturingTrafficRedirect.
class TrafficRedirect {
  public:
    virtual ~TrafficRedirect() = default;

    // Redirects new outbound TCP connections (except the host's own) to the loopback listener on
    // this port; false when the redirect could not be installed, which then leaves none behind.
    virtual bool install(uint16_t listenerPort) = 0;
    // Removes the redirect and the dropped flows; connections opened from now on go out directly.
    virtual void remove() = 0;
    // Drops the UDP datagrams of these flows, in both directions, for the next `seconds`: all of
    // them in one step, so that a burst of drops costs the kernel one transaction.
    virtual void dropDatagrams(std::span<const DatagramEnds> flows, double seconds) = 0;
};

}  // namespace tovrin
