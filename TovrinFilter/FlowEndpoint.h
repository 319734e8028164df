#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "TovrinCore/values/IPAddress.h"
#include "TovrinPlatform/provider/FilterFlow.h"

namespace tovrin {

// A flow's remote end in the one shape every flow callback uses: the host as text for the log and
// the traffic history, the address for the rule index and the DNS cache, and the port.
struct FlowEndpoint {
    // The address's description when there is an address (so an IPv4-mapped IPv6 address reads
    // as dotted IPv4 everywhere), else the name as the system gave it.
    std::string host;
    // None when the remote end is a name.
    std::optional<IPAddress> address;
    uint16_t port = 0;

    // The flow's remote end; none when the flow has none.
    static std::optional<FlowEndpoint> of(const FilterFlow& flow);

    friend bool operator==(const FlowEndpoint&, const FlowEndpoint&) = default;
};

}  // namespace tovrin
