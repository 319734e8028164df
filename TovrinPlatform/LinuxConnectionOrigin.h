#pragma once

#include "TovrinPlatform/ConnectionOrigin.h"
#include "TovrinPlatform/ProcessInfo.h"
#include "TovrinPlatform/SocketOwnerLookup.h"

namespace tovrin {

// Connection origins from the kernel of the current network namespace: the original destination
// that connection tracking kept for a redirected connection, and the owner of the app's socket.
class LinuxConnectionOrigin final : public ConnectionOrigin {
  public:
    explicit LinuxConnectionOrigin(const ProcessInfo& processes) : owners_(processes) {}

    std::optional<NetworkEndpoint> originalDestination(int acceptedSocket) const override;
    std::optional<AuditToken::Bytes> owner(uint8_t protocol, const NetworkEndpoint& local,
                                           const NetworkEndpoint& remote) const override;

  private:
    SocketOwnerLookup owners_;
};

}  // namespace tovrin
