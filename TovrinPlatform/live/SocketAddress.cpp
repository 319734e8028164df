/*
 * Converts between NetworkEndpoint and a sockaddr_storage with its length. of builds the kernel
 * form from an endpoint, local and peer read a socket's own or remote address, and endpoint turns
 * a stored address back. Only IPv4 and IPv6 are handled; any other family gives none.
 */
#include "TovrinPlatform/live/SocketAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <variant>

namespace tovrin {

std::optional<SocketAddress> SocketAddress::of(const NetworkEndpoint& endpoint) {
    SocketAddress made;
    // Ports go to network byte order and address bytes are copied unchanged, as endpoint does in
    // reverse, so the two round-trip.
    if (const auto* v4 = std::get_if<NetworkEndpoint::IPv4>(&endpoint.host)) {
        // Zero-initialised so the fields left unset, such as IPv6 flow info and scope id, are
        // zero.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(endpoint.port);
        std::memcpy(&address.sin_addr, v4->data(), v4->size());
        std::memcpy(&made.storage, &address, sizeof address);
        made.length = sizeof address;
        return made;
    }
    if (const auto* v6 = std::get_if<NetworkEndpoint::IPv6>(&endpoint.host)) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(endpoint.port);
        std::memcpy(&address.sin6_addr, v6->data(), v6->size());
        std::memcpy(&made.storage, &address, sizeof address);
        made.length = sizeof address;
        return made;
    }
    return std::nullopt;
}

namespace {

// The address getsockname or getpeername gives for the socket.
std::optional<SocketAddress> named(int socket, int (*name)(int, sockaddr*, socklen_t*)) {
    SocketAddress made;
    // The length goes in as the storage's full size and comes back as the size the kernel wrote.
    made.length = sizeof made.storage;
    if (name(socket, reinterpret_cast<sockaddr*>(&made.storage), &made.length) != 0) return std::nullopt;
    return made;
}

}  // namespace

std::optional<SocketAddress> SocketAddress::local(int socket) {
    return named(socket, ::getsockname);
}

std::optional<SocketAddress> SocketAddress::peer(int socket) {
    return named(socket, ::getpeername);
}

std::optional<NetworkEndpoint> SocketAddress::endpoint() const {
    // The length check makes sure the whole structure was filled before copying; a shorter address
    // gives none.
    if (storage.ss_family == AF_INET && length >= sizeof(sockaddr_in)) {
        sockaddr_in address{};
        std::memcpy(&address, &storage, sizeof address);
        NetworkEndpoint::IPv4 bytes{};
        std::memcpy(bytes.data(), &address.sin_addr, bytes.size());
        return NetworkEndpoint{bytes, ntohs(address.sin_port)};
    }
    if (storage.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        sockaddr_in6 address{};
        std::memcpy(&address, &storage, sizeof address);
        NetworkEndpoint::IPv6 bytes{};
        std::memcpy(bytes.data(), &address.sin6_addr, bytes.size());
        return NetworkEndpoint{bytes, ntohs(address.sin6_port)};
    }
    return std::nullopt;
}

}  // namespace tovrin
