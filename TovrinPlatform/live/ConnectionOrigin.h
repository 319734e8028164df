#pragma once

#include <cstdint>
#include <optional>

#include "TovrinPlatform/live/SocketOwner.h"
#include "TovrinPlatform/provider/NetworkEndpoint.h"

namespace tovrin {

// Where a redirected connection was going and which process opened it. Linux:
// LinuxConnectionOrigin (the kernel's connection tracking and socket tables); test double:
// FakeConnectionOrigin.
class ConnectionOrigin {
  public:
    virtual ~ConnectionOrigin() = default;

    // The destination the app connected to before the redirect sent the connection to the
    // listener, read from the accepted socket; none when the kernel knows none.
    virtual std::optional<NetworkEndpoint> originalDestination(int acceptedSocket) const = 0;
    // The app's own end of a redirected TCP connection, as its socket has it: the kernel may have
    // given the connection another source port on its way to the listener. `accepted` is the peer
    // the listener accepted, `listener` the accepted socket's own end. None when the kernel knows
    // no such connection.
    virtual std::optional<NetworkEndpoint> originalSource(const NetworkEndpoint& accepted,
                                                          const NetworkEndpoint& listener) const = 0;
    // The owner of the app's socket of this flow (`protocol` is FilterFlow::tcp or FilterFlow::udp;
    // `local` is the app's end); none when the socket is not found.
    virtual std::optional<SocketOwner> owner(uint8_t protocol, const NetworkEndpoint& local,
                                             const NetworkEndpoint& remote) const = 0;
};

}  // namespace tovrin
