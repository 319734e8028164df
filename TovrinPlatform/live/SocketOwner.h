#pragma once

#include <cstdint>
#include <optional>

#include "TovrinPlatform/identity/AuditToken.h"

namespace tovrin {

// Who an app's socket belongs to. The user is the one the kernel made the socket for, fixed then:
// nothing its process does later (an exec of a set-user-ID program, handing the descriptor to
// another user's process) moves the socket to another user. The process is the one that connected
// the socket or holds it now, when one is found.
struct SocketOwner {
    uint32_t user = 0;
    std::optional<AuditToken::Bytes> process;
    friend bool operator==(const SocketOwner&, const SocketOwner&) = default;
};

}  // namespace tovrin
