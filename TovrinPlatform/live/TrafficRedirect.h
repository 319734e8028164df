#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "TovrinPlatform/live/DatagramEnds.h"
#include "TovrinPlatform/live/FailedDestinationChange.h"
#include "TovrinPlatform/provider/NetworkEndpoint.h"

namespace tovrin {

// The kernel's side of live filtering: the rule that sends the machine's new outbound TCP
// connections to the host's listener, the set of UDP flows the filter dropped, the destinations
// that connects failed to, and the tracking of the host's own connections. Linux:
// NftablesTrafficRedirect; test double: CapturingTrafficRedirect.
class TrafficRedirect {
  public:
    // The destinations of failed connects the redirect holds at once; the host remembers no more.
    static constexpr size_t failedDestinationCapacity = 4096;

    virtual ~TrafficRedirect() = default;

    // Redirects new outbound TCP connections (except the host's own) to the loopback listener on
    // this port; false when the redirect could not be installed, which then leaves none behind.
    virtual bool install(uint16_t listenerPort) = 0;
    // Removes the redirect and the dropped flows; connections opened from now on go out directly.
    virtual void remove() = 0;
    // Drops the UDP datagrams of these flows, in both directions, for the next `seconds`: all of
    // them in one step, so that a burst of drops costs the kernel one transaction.
    virtual void dropDatagrams(std::span<const DatagramEnds> flows, double seconds) = 0;
    // Applies changes to the destinations that connects failed to, in order and in one step; the
    // entries they add expire after `seconds`. While a user's destination is held, that user's new
    // connections to it are answered as its server answered, never sent to the listener.
    virtual void updateFailedDestinations(std::span<const FailedDestinationChange> changes, double seconds) = 0;
    // Forgets the kernel's tracking of the host's own TCP connection from `local` to `remote`, which
    // ended without an orderly close (its server reset it, or never answered): an app's connection
    // that draws the same port to the same server is then seen as the new connection it is and
    // redirected, not taken for a late packet of the ended one.
    virtual void forgetOwnConnection(const NetworkEndpoint& local, const NetworkEndpoint& remote) = 0;
};

}  // namespace tovrin
