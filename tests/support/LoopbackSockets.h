#pragma once

// Plain blocking TCP sockets on loopback for tests of what relays connections: a server that
// accepts, a client that connects, and reads that give up after a few seconds instead of hanging.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "TovrinPlatform/FileDescriptor.h"
#include "TovrinPlatform/NetworkEndpoint.h"

namespace tovrin::test {

inline constexpr int socketWaitMilliseconds = 10000;

inline bool waitReadable(int fd, int milliseconds = socketWaitMilliseconds) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, milliseconds) == 1;
}

inline uint16_t portOf(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

inline NetworkEndpoint loopback(uint16_t port) { return {NetworkEndpoint::IPv4{127, 0, 0, 1}, port}; }

// A listening socket on 127.0.0.1 and a free port.
inline FileDescriptor listenOnLoopback(uint16_t port = 0) {
    FileDescriptor server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int yes = 1;
    ::setsockopt(server.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(server.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(server.get(), 64) != 0) {
        return {};
    }
    return server;
}

// The next connection, or none when none comes in time.
inline FileDescriptor acceptWithin(int server, int milliseconds = socketWaitMilliseconds) {
    if (!waitReadable(server, milliseconds)) return {};
    return FileDescriptor(::accept4(server, nullptr, nullptr, SOCK_CLOEXEC));
}

inline FileDescriptor connectToLoopback(uint16_t port) {
    FileDescriptor client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
    return client;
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
