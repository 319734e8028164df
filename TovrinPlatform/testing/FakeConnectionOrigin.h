#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "TovrinPlatform/live/ConnectionOrigin.h"

namespace tovrin {

// Connection origins from tables for tests that connect to the host's listener directly: the
// destination of a connection by the port the client connected from (or one for every connection),
// and owners by the app's local port.
class FakeConnectionOrigin final : public ConnectionOrigin {
  public:
    std::optional<NetworkEndpoint> originalDestination(int acceptedSocket) const override;
    std::optional<SocketOwner> owner(uint8_t protocol, const NetworkEndpoint& local,
                                     const NetworkEndpoint& remote) const override;

    void setDestination(std::optional<NetworkEndpoint> destination);
    void setDestination(uint16_t clientPort, NetworkEndpoint destination);
    void setOwner(uint16_t localPort, AuditToken::Bytes token);

  private:
    mutable std::mutex mutex_;
    std::optional<NetworkEndpoint> destination_;
    std::map<uint16_t, NetworkEndpoint> destinations_;
    std::map<uint16_t, AuditToken::Bytes> owners_;
};

}  // namespace tovrin
