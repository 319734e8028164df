#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TovrinCore/values/UUID.h"
#include "TovrinPlatform/provider/NetworkEndpoint.h"

namespace tovrin {

// One flow the system hands to the filter, with what the filter reads from it. A flow is made
// once by its host and never changes; the host, the provider's identity work and its time-out
// share it, so it is passed as a FilterFlowRef.
struct FilterFlow {
    static constexpr uint8_t tcp = 6;
    static constexpr uint8_t udp = 17;

    UUID identifier;
    // Socket flows carry the fields below; any other flow carries only its identifier and tokens.
    bool isSocketFlow = true;
    // The IP protocol number: tcp, udp or another.
    uint8_t socketProtocol = 0;
    // None when the flow has no remote end the system can name.
    std::optional<NetworkEndpoint> remoteEndpoint;
    // The host name the app asked for, when the system knows it.
    std::optional<std::string> remoteHostname;
    // The audit tokens of the app that owns the flow and of the process that sends its packets,
    // as byte strings of whatever length the system gave (a well-formed one has 32 bytes).
    std::optional<std::vector<uint8_t>> sourceAppAuditToken;
    std::optional<std::vector<uint8_t>> sourceProcessAuditToken;
};

using FilterFlowRef = std::shared_ptr<const FilterFlow>;

}  // namespace tovrin
