#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "TovrinPlatform/live/ConnectionOrigin.h"

namespace tovrin {

// Connection origins from tables for tests that connect to the host's listener directly: the
// destination of a connection by the port the client connected from (or one for every connection),
// and owners by the app's local port; the app's port is never translated.
class FakeConnectionOrigin final : public ConnectionOrigin {
  public:
    std::optional<NetworkEndpoint> originalDestination(int acceptedSocket) const override;
    // The accepted peer: the kernel translated nothing.
    std::optional<NetworkEndpoint> originalSource(const NetworkEndpoint& accepted,
                                                  const NetworkEndpoint& listener) const override;
    std::optional<SocketOwner> owner(uint8_t protocol, const NetworkEndpoint& local,
                                     const NetworkEndpoint& remote) const override;

    void setDestination(std::optional<NetworkEndpoint> destination);
    void setDestination(uint16_t clientPort, NetworkEndpoint destination);
    void setOwner(uint16_t localPort, AuditToken::Bytes token);
    // A socket of this user whose process is not found.
    void setOwnerWithoutProcess(uint16_t localPort, uint32_t user);

  private:
    mutable std::mutex mutex_;
    std::optional<NetworkEndpoint> destination_;
    std::map<uint16_t, NetworkEndpoint> destinations_;
    std::map<uint16_t, SocketOwner> owners_;
};

}  // namespace tovrin
