#pragma once

#include <sys/socket.h>

#include <optional>

#include "TovrinPlatform/provider/NetworkEndpoint.h"

namespace tovrin {

// An IPv4 or IPv6 socket address, as the socket calls take and give it.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    // None for an endpoint that names a host instead of an address.
    static std::optional<SocketAddress> of(const NetworkEndpoint& endpoint);
    // The socket's own address (getsockname) or its peer's (getpeername); none on failure.
    static std::optional<SocketAddress> local(int socket);
    static std::optional<SocketAddress> peer(int socket);

    int family() const { return storage.ss_family; }
    const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&storage); }
    // None for a family other than IPv4 and IPv6.
    std::optional<NetworkEndpoint> endpoint() const;
};

}  // namespace tovrin
