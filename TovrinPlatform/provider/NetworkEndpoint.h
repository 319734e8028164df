#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "TovrinCore/values/IPAddress.h"

namespace tovrin {

// The remote end of a flow as the system hands it over: a host and a port. The host is a name or
// an address in its raw network bytes, exactly as the socket saw it; an IPv6 host may be an
// IPv4-mapped address, which the filter folds into IPv4 itself.
struct NetworkEndpoint {
    struct Name {
        std::string text;
        friend bool operator==(const Name&, const Name&) = default;
    };
    using IPv4 = std::array<uint8_t, 4>;
    using IPv6 = std::array<uint8_t, 16>;
    using Host = std::variant<Name, IPv4, IPv6>;

    Host host;
    uint16_t port = 0;

    // An address's endpoint: IPv4 in 4 bytes, IPv6 in 16.
    static NetworkEndpoint of(const IPAddress& address, uint16_t port);

    // The host as an address (an IPv4-mapped IPv6 address folded into IPv4); none for a name.
    std::optional<IPAddress> address() const;

    friend bool operator==(const NetworkEndpoint&, const NetworkEndpoint&) = default;
};

}  // namespace tovrin
