/*
 * Asks the Linux kernel for the original destination of a redirected connection, and delegates
 * socket-owner lookups to SocketOwnerLookup.
 */
#include "TovrinPlatform/LinuxConnectionOrigin.h"

// glibc's header first: the kernel headers then leave its definitions alone.
#include <netinet/in.h>
#include <sys/socket.h>

#include <linux/netfilter_ipv4.h>
#include <linux/netfilter_ipv6/ip6_tables.h>

#include "TovrinPlatform/SocketAddress.h"

namespace tovrin {

std::optional<NetworkEndpoint> LinuxConnectionOrigin::originalDestination(int acceptedSocket) const {
    const std::optional<SocketAddress> own = SocketAddress::local(acceptedSocket);
    if (!own) return std::nullopt;
    SocketAddress original;
    // getsockopt reads length as the buffer size and writes back the size it filled in.
    original.length = sizeof original.storage;
    // The socket's own family picks the IPv6 or IPv4 option, since each works only for its family.
    const bool v6 = own->family() == AF_INET6;
    if (::getsockopt(acceptedSocket, v6 ? SOL_IPV6 : SOL_IP, v6 ? IP6T_SO_ORIGINAL_DST : SO_ORIGINAL_DST,
                     &original.storage, &original.length) != 0) {
        return std::nullopt;
    }
    return original.endpoint();
}

std::optional<AuditToken::Bytes> LinuxConnectionOrigin::owner(uint8_t protocol, const NetworkEndpoint& local,
                                                              const NetworkEndpoint& remote) const {
    // The protocol and both endpoints together identify the socket whose owner is sought.
    return owners_.owner({protocol, local, remote});
}

}  // namespace tovrin
