#pragma once

#include <cstdint>
#include <optional>

#include "TovrinPlatform/live/NetlinkRequester.h"
#include "TovrinPlatform/provider/NetworkEndpoint.h"

namespace tovrin {

// The kernel's connection tracking of the network namespace it was made in, asked through its
// netlink interface: the addresses a connection had before the kernel translated them. A connection
// the redirect sent to the listener may also have had its source port changed on the way: when an
// earlier redirected connection from the same app port is still tracked (a closed one is, for two
// minutes), both would look alike to the listener, so the kernel picks another port. Only the
// original addresses then name the app's socket.
//
// It also forgets connections, for the live host's own ones that ended without an orderly close.
//
// Safe to use from any thread; one request at a time.
class ConnectionTracking {
  public:
    struct Addresses {
        NetworkEndpoint source;
        NetworkEndpoint destination;
        friend bool operator==(const Addresses&, const Addresses&) = default;
    };

    // Opens the netlink socket, in the current thread's network namespace.
    ConnectionTracking();

    // The original addresses of the tracked connection whose replies go from `replySource` to
    // `replyDestination` (`protocol` is FilterFlow::tcp or FilterFlow::udp). For a connection
    // accepted from the redirect, the reply source is the accepted socket's own end and the reply
    // destination its peer. None when no such connection is tracked or the kernel cannot be asked.
    std::optional<Addresses> original(uint8_t protocol, const NetworkEndpoint& replySource,
                                      const NetworkEndpoint& replyDestination) const;

    // Deletes the entry of the connection whose original tuple goes from `source` to `destination`,
    // so that a later connection with the same addresses and ports is tracked as a new one. False
    // when there was none or the kernel cannot be asked.
    bool forget(uint8_t protocol, const NetworkEndpoint& source, const NetworkEndpoint& destination) const;

  private:
    NetlinkRequester netlink_;
};

}  // namespace tovrin
