#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "TovrinPlatform/identity/AuditToken.h"
#include "TovrinPlatform/identity/ProcessInfo.h"
#include "TovrinPlatform/live/ConnectingProcessRecords.h"
#include "TovrinPlatform/live/NetlinkRequester.h"
#include "TovrinPlatform/live/SocketOwner.h"
#include "TovrinPlatform/provider/NetworkEndpoint.h"
#include "TovrinPlatform/system/FileDescriptor.h"

namespace tovrin {

// Finds the process behind a TCP connection or UDP flow of this network namespace: the kernel's
// socket diagnostics, asked for the exact addresses and ports, name the socket's inode and user (a
// hashed lookup in the kernel, whatever the number of sockets); then a descriptor of the process
// that holds that inode is found in /proc. The kernel offers no way from a socket to its process
// short of BPF, so the search is kept short instead: it remembers which process held which socket
// at which descriptor, tries the process of the user's last socket first and the newest processes
// next, and within a process tries first the descriptor numbers a new socket takes (free ones, and
// those that held the newest sockets, which are the ones closed and reused soonest). Every answer
// is a descriptor read at that moment, so what is remembered only orders the search.
//
// Given the kernel's records of which process connected or sent from each socket, the socket's
// cookie names its process at once, and the search of /proc is left for sockets without a record
// (those of processes that connected before the records began, or ended since).
//
// The netlink socket is opened with the lookup, so it keeps asking the namespace it was made in.
// Safe to use from any thread; one search runs at a time.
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
        uint64_t inode = 0;  // 0 once its app closed it: no process holds it any more
        uint32_t userID = 0;
        uint64_t cookie = 0;  // the kernel's number for the socket, never reused while it runs
        // Closed by its app and left with the kernel only until the connection's end (time-wait,
        // or the wait for the peer's end after its own was sent): its user is not kept there, so
        // userID is none of the app's.
        bool lingering = false;
        friend bool operator==(const Socket&, const Socket&) = default;
    };

    // `records`, when given, must outlive the lookup.
    explicit SocketOwnerLookup(const ProcessInfo& processes, const ConnectingProcessRecords* records = nullptr);

    // Whether a process whose audit token is `token` was running at `bootNanoseconds`, so that it
    // may be the one a record of that time names: a process started later has a reused process id.
    static bool wasRunningAt(const AuditToken::Bytes& token, uint64_t bootNanoseconds);

    // The socket's user, with the audit token of the process the records name for the socket, or
    // else of a process holding it; none when no socket is found. A socket its app already closed
    // (an app that writes and closes at once) is still found while the kernel ends its connection:
    // its process is the one the records name, and its user the one the diagnostics name or, where
    // the kernel kept none (a lingering socket), the user of the process that connected it.
    std::optional<SocketOwner> owner(const Connection& connection) const;

    // The two steps of owner. processHolding gives none for a socket its app closed.
    std::optional<Socket> socket(const Connection& connection) const;
    std::optional<uint32_t> processHolding(const Socket& socket) const;

  private:
    // What the looks at a process's descriptors read, by descriptor number: a socket's inode, or
    // one of the two marks below; with the numbers seen free and the newest sockets seen, kept as
    // they are read so that a search need not go through them all.
    struct Descriptors {
        static constexpr uint64_t absent = 0;
        static constexpr uint64_t notSocket = ~uint64_t{0};
        static constexpr size_t newestKept = 32;
        std::vector<uint64_t> inodes;
        std::set<size_t> free;                            // below inodes.size()
        std::vector<std::pair<uint64_t, size_t>> newest;  // (inode, number), newest first
    };
    struct Holder {
        uint32_t pid;
        int descriptor;
    };

    // The audit token of the process a record names, while it still runs.
    std::optional<AuditToken::Bytes> recordedOwner(const ConnectingProcessRecords::Record& record) const;
    // The descriptor of process `pid` that holds the socket `inode`, if any; `proc` is /proc open.
    std::optional<int> searchProcess(int proc, uint32_t pid, uint64_t inode) const;

    const ProcessInfo& processes_;
    const ConnectingProcessRecords* records_;
    NetlinkRequester netlink_;
    FileDescriptor proc_;

    // Bounds on what is remembered; past them it is forgotten and learnt again.
    static constexpr size_t maximumHints = 1024;
    static constexpr size_t maximumProcesses = 256;
    static constexpr size_t maximumDescriptor = 1 << 16;  // higher ones are read, not remembered
    static constexpr size_t maximumRecorded = 1 << 17;    // descriptors of all processes together
    static constexpr size_t maximumSockets = 1 << 16;
    mutable std::mutex searchMutex_;  // guards the four below
    // By user: the process that held that user's last socket found, searched first next time.
    mutable absl::flat_hash_map<uint32_t, uint32_t> lastHolders_;
    mutable absl::flat_hash_map<uint32_t, Descriptors> descriptors_;  // by process
    mutable size_t recordedDescriptors_ = 0;
    mutable absl::flat_hash_map<uint64_t, Holder> holders_;  // by socket inode
};

}  // namespace tovrin
