#include "TovrinPlatform/testing/FakeConnectionOrigin.h"

#include "TovrinPlatform/live/SocketAddress.h"

namespace tovrin {

std::optional<NetworkEndpoint> FakeConnectionOrigin::originalDestination(int acceptedSocket) const {
    const std::optional<SocketAddress> peer = SocketAddress::peer(acceptedSocket);
    const std::optional<NetworkEndpoint> client = peer ? peer->endpoint() : std::nullopt;
    std::lock_guard lock(mutex_);
    if (client) {
        if (const auto found = destinations_.find(client->port); found != destinations_.end())
            return found->second;
    }
    return destination_;
}

std::optional<SocketOwner> FakeConnectionOrigin::owner(uint8_t, const NetworkEndpoint& local,
                                                       const NetworkEndpoint&) const {
    std::lock_guard lock(mutex_);
    const auto found = owners_.find(local.port);
    if (found == owners_.end()) return std::nullopt;
    // The socket was made by the user its process runs as.
    return SocketOwner{AuditToken::word(found->second, AuditToken::effectiveUserWord).value_or(0), found->second};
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
    std::lock_guard lock(mutex_);
    owners_[localPort] = token;
}

}  // namespace tovrin
