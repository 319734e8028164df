#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include <absl/container/flat_hash_map.h>

#include "TovrinPlatform/AuditToken.h"
#include "TovrinPlatform/FileDescriptor.h"
#include "TovrinPlatform/NetworkEndpoint.h"
#include "TovrinPlatform/ProcessInfo.h"

namespace tovrin {

// Finds the process behind a TCP connection or UDP flow of this network namespace: the kernel's
// socket diagnostics name the socket's inode and user, then the /proc folders of the processes
// (those of that user first) show which one holds a descriptor of that inode. The netlink socket is
// opened with the lookup, so it keeps asking the namespace it was made in. Safe to use from any thread.
class SocketOwnerLookup {
  public:
    // The socket as its owner sees it: its own address and the address it sends to. For a connection
    // redirected to a local listener, local is the peer the listener accepted and remote the
    // original destination.
    struct Connection {
        uint8_t protocol;  // FilterFlow::tcp or FilterFlow::udp
        NetworkEndpoint local;
        NetworkEndpoint remote;
    };

    struct Socket {
        uint64_t inode = 0;
        uint32_t userID = 0;
        friend bool operator==(const Socket&, const Socket&) = default;
    };

    explicit SocketOwnerLookup(const ProcessInfo& processes);

    // The audit token of a process holding the socket; none when no socket or process is found.
    std::optional<AuditToken::Bytes> owner(const Connection& connection) const;

    // The two steps of owner. socket gives none for a socket no process holds any more (a closed
    // or timed-wait connection has no inode).
    std::optional<Socket> socket(const Connection& connection) const;
    std::optional<uint32_t> processHolding(const Socket& socket) const;

  private:
    const ProcessInfo& processes_;
    mutable std::mutex mutex_;  // one request at a time on the netlink socket
    FileDescriptor netlink_;
    mutable uint32_t sequence_ = 0;
    // By user: the process that held that user's last socket found, searched first next time.
    static constexpr size_t maximumHints = 1024;
    mutable std::mutex hintMutex_;
    mutable absl::flat_hash_map<uint32_t, uint32_t> lastHolders_;
};

}  // namespace tovrin
