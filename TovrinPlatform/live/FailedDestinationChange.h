#pragma once

#include <cstdint>
#include <optional>

#include "TovrinPlatform/live/ConnectFailure.h"
#include "TovrinPlatform/provider/NetworkEndpoint.h"

namespace tovrin {

// A change to the kernel's table of the destinations that connects failed to: the entry of one
// user's destination goes from `before` to `after` (none: no entry). A renewed entry, or one whose
// failure changed, has both.
struct FailedDestinationChange {
    uint32_t user = 0;
    NetworkEndpoint destination;  // an address, IPv4 in 4 bytes
    std::optional<ConnectFailure> before;
    std::optional<ConnectFailure> after;
    friend bool operator==(const FailedDestinationChange&, const FailedDestinationChange&) = default;
};

}  // namespace tovrin
