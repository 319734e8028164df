#pragma once

// Plain sockets on loopback for the tests of the live host's kernel parts: each helper returns an
// open descriptor or an empty one when the call failed, and the endpoints a socket is bound or
// connected to.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "TovrinPlatform/provider/NetworkEndpoint.h"
#include "TovrinPlatform/system/FileDescriptor.h"

namespace tovrin::test {

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    static SocketAddress loopback(int family, uint16_t port) {
        SocketAddress address;
        if (family == AF_INET) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
            v4->sin_family = AF_INET;
            v4->sin_port = htons(port);
            v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.length = sizeof(sockaddr_in);
        } else {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(port);
            v6->sin6_addr = in6addr_loopback;
            address.length = sizeof(sockaddr_in6);
        }
        return address;
    }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }

    uint16_t port() const {
        return ntohs(storage.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&storage)->sin_port
                                                  : reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
    }
    NetworkEndpoint endpoint() const {
        if (storage.ss_family == AF_INET) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
            NetworkEndpoint::IPv4 bytes;
            std::memcpy(bytes.data(), &v4->sin_addr, 4);
            return {bytes, ntohs(v4->sin_port)};
        }
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
        NetworkEndpoint::IPv6 bytes;
        std::memcpy(bytes.data(), &v6->sin6_addr, 16);
        return {bytes, ntohs(v6->sin6_port)};
    }
};

inline SocketAddress localAddress(int fd) {
    SocketAddress address;
    address.length = sizeof(address.storage);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address.storage), &address.length);
    return address;
}

inline SocketAddress peerAddress(int fd) {
    SocketAddress address;
    address.length = sizeof(address.storage);
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&address.storage), &address.length);
    return address;
}

// A socket bound to loopback at `port` (0: any free port); listening when it is a stream socket.
inline FileDescriptor boundSocket(int family, int type, uint16_t port = 0) {
    FileDescriptor fd(::socket(family, type | SOCK_CLOEXEC, 0));
    if (!fd) return fd;
    // A listener may take a port whose earlier connections still wait out TIME_WAIT. A datagram
    // socket does without: the kernel may give two of them that share the option one free port,
    // and two senders on one port to one server are one flow.
    const int on = 1;
    if (type == SOCK_STREAM) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const auto address = SocketAddress::loopback(family, port);
    if (::bind(fd.get(), address.get(), address.length) != 0) return {};
    if (type == SOCK_STREAM && ::listen(fd.get(), 16) != 0) return {};
    return fd;
}

// A TCP connection to loopback at `port`, from a socket with this mark (0: none).
inline FileDescriptor connectedSocket(int family, uint16_t port, uint32_t mark = 0) {
    FileDescriptor fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fd;
    if (mark != 0 && ::setsockopt(fd.get(), SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return {};
    const auto address = SocketAddress::loopback(family, port);
    if (::connect(fd.get(), address.get(), address.length) != 0) return {};
    return fd;
}

// How a connect to loopback at `port` ends within the time: 0 when it connected, else its error
// (ETIMEDOUT when nothing answered in time). `socket`, when given, keeps the socket.
inline int connectError(int family, uint16_t port, int milliseconds, FileDescriptor* socket = nullptr) {
    FileDescriptor fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return errno;
    const auto address = SocketAddress::loopback(family, port);
    int error = 0;
    if (::connect(fd.get(), address.get(), address.length) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
            pollfd entry{fd.get(), POLLOUT, 0};
            socklen_t length = sizeof error;
            if (::poll(&entry, 1, milliseconds) != 1) {
                error = ETIMEDOUT;
            } else if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
                error = errno;
            }
        }
    }
    if (socket) *socket = std::move(fd);
    return error;
}

// The kernel's cookie of a socket, which its diagnostics and BPF programs name it by; 0 on failure.
inline uint64_t socketCookie(int fd) {
    uint64_t cookie = 0;
    socklen_t length = sizeof cookie;
    return ::getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &length) == 0 ? cookie : 0;
}

// Whether a listening or datagram socket has something to read right now. Loopback delivers while
// the sender's call runs, so no waiting is needed.
inline bool isReadable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1;
}

inline constexpr int socketWaitMilliseconds = 10000;

// Whether something arrives within the time; the waits of the helpers below give up after it so
// that a fault fails a test instead of hanging it.
inline bool waitReadable(int fd, int milliseconds = socketWaitMilliseconds) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, milliseconds) == 1;
}

// The next connection, or none when none comes in time.
inline FileDescriptor acceptWithin(int server, int milliseconds = socketWaitMilliseconds) {
    if (!waitReadable(server, milliseconds)) return {};
    return FileDescriptor(::accept4(server, nullptr, nullptr, SOCK_CLOEXEC));
}

inline bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
}

// What one read gives: bytes, the end of the stream, a reset, or nothing in time.
struct Received {
    std::string bytes;
    bool ended = false;
    bool reset = false;
    bool timedOut = false;
};

// Reads until `count` bytes came, the stream ended or was reset, or nothing came in time.
inline Received receive(int fd, size_t count, int milliseconds = socketWaitMilliseconds) {
    Received received;
    char buffer[65536];
    while (received.bytes.size() < count) {
        if (!waitReadable(fd, milliseconds)) {
            received.timedOut = true;
            break;
        }
        const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, count - received.bytes.size()), 0);
        if (got < 0) {
            received.reset = errno == ECONNRESET;
            break;
        }
        if (got == 0) {
            received.ended = true;
            break;
        }
        received.bytes.append(buffer, static_cast<size_t>(got));
    }
    return received;
}

// Reads everything until the stream ends or is reset.
inline Received receiveAll(int fd, int milliseconds = socketWaitMilliseconds) {
    return receive(fd, SIZE_MAX, milliseconds);
}

}  // namespace tovrin::test
