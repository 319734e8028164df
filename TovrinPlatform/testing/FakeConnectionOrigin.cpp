/*
 * Answers connection origins from tables that tests fill, under one mutex. originalDestination
 * looks up the accepted socket's peer port in the per-port table and falls back to the single
 * destination. owner looks up the local port. originalSource returns the accepted endpoint
 * unchanged.
 */
#include "TovrinPlatform/testing/FakeConnectionOrigin.h"

#include "TovrinPlatform/live/SocketAddress.h"

namespace tovrin {

std::optional<NetworkEndpoint> FakeConnectionOrigin::originalDestination(int acceptedSocket) const {
    // The peer is read before the lock is taken; when it cannot be read, only the single
    // destination applies.
    const std::optional<SocketAddress> peer = SocketAddress::peer(acceptedSocket);
    const std::optional<NetworkEndpoint> client = peer ? peer->endpoint() : std::nullopt;
    std::lock_guard lock(mutex_);
    if (client) {
        if (const auto found = destinations_.find(client->port); found != destinations_.end())
            return found->second;
    }
    // This is unset until setDestination is called, so a connection with no entry then has no
    // destination.
    return destination_;
}

std::optional<NetworkEndpoint> FakeConnectionOrigin::originalSource(const NetworkEndpoint& accepted,
                                                                    const NetworkEndpoint&) const {
    return accepted;
}

std::optional<SocketOwner> FakeConnectionOrigin::owner(uint8_t, const NetworkEndpoint& local,
                                                       const NetworkEndpoint&) const {
    std::lock_guard lock(mutex_);
    const auto found = owners_.find(local.port);
    if (found == owners_.end()) return std::nullopt;
    return found->second;
}

void FakeConnectionOrigin::setDestination(std::optional<NetworkEndpoint> destination) {
    std::lock_guard lock(mutex_);
    destination_ = std::move(destination);
}

void FakeConnectionOrigin::setDestination(uint16_t clientPort, NetworkEndpoint destination) {
    std::lock_guard lock(mutex_);
    destinations_[clientPort] = std::move(destination);
}

void FakeConnectionOrigin::setOwner(uint16_t localPort, AuditToken::Bytes token) {
    // A token whose effective-user word cannot be read records user 0.
    std::lock_guard lock(mutex_);
    // The socket was made by the user its process runs as.
    owners_[localPort] =
        SocketOwner{AuditToken::word(token, AuditToken::effectiveUserWord).value_or(0), token};
}

void FakeConnectionOrigin::setOwnerWithoutProcess(uint16_t localPort, uint32_t user) {
    std::lock_guard lock(mutex_);
    // The owner has a user but no token, standing for a socket whose process cannot be found.
    owners_[localPort] = SocketOwner{user, std::nullopt};
}

}  // namespace tovrin
