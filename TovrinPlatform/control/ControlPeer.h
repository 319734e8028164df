#pragma once

#include <cstdint>

namespace tovrin {

// The process at the other end of a control connection, as the kernel gave it when the
// connection was accepted: the user id it connected as (its effective user id) and its process id.
// `pidfd` names the process for as long as the check of its program runs (a process id alone
// may be reused by another process once the peer exits); it is -1 outside the check.
struct ControlPeer {
    uint32_t uid = 0;
    int32_t pid = 0;
    int pidfd = -1;
};

}  // namespace tovrin
