/*
 * Builds a flow's endpoint from its remote end by visiting the host variant: a name keeps its text
 * and no address, while raw bytes become an address shown by its description.
 */
#include "TovrinFilter/FlowEndpoint.h"

#include <span>
#include <type_traits>
#include <variant>

namespace tovrin {

std::optional<FlowEndpoint> FlowEndpoint::of(const FilterFlow& flow) {
    if (!flow.remoteEndpoint) return std::nullopt;
    const NetworkEndpoint& remote = *flow.remoteEndpoint;
    return std::visit(
        [&](const auto& host) -> FlowEndpoint {
            using Host = std::decay_t<decltype(host)>;
            if constexpr (std::is_same_v<Host, NetworkEndpoint::Name>) {
                return FlowEndpoint{host.text, std::nullopt, remote.port};
            } else {
                // Raw bytes of 4 or 16 always make an address.
                const std::optional<IPAddress> address = IPAddress::fromBytes(std::span<const uint8_t>(host));
                // When fromBytes gives none, the host text is empty and the address none, but the
                // port is still kept.
                return FlowEndpoint{address ? address->description() : std::string(), address, remote.port};
            }
        },
        remote.host);
}

}  // namespace tovrin
