#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "TovrinPlatform/system/FileDescriptor.h"

namespace tovrin {

// The process that last connected each socket, or sent a datagram from it, as the kernel saw it
// happen: a small BPF program on the cgroup hooks of connect and sendmsg (IPv4 and IPv6) records
// the calling process by the socket's cookie, which the socket diagnostics also name. Finding the
// process behind a connection then costs one map lookup, however many sockets and processes there
// are, where a search of /proc reads descriptors until it meets the socket.
//
// The hooks stay attached while the records live and go with them, also when the process ends
// abnormally (the kernel removes a program whose last link closes). The map keeps the most recent
// sockets (least recently used go first), so a socket not found is looked for the slow way.
// Needs CAP_BPF and CAP_NET_ADMIN (root) and a cgroup v2 hierarchy; open says why when it cannot.
class ConnectingProcessRecords {
  public:
    struct Record {
        uint32_t pid = 0;  // the process (thread group), not the thread
        uint32_t userID = 0;
        uint64_t bootNanoseconds = 0;  // when, on the clock that counts since boot, suspend included
    };

    static constexpr uint32_t capacity = 1 << 16;

    // Starts recording; failure() says why when it cannot.
    ConnectingProcessRecords();
    ConnectingProcessRecords(const ConnectingProcessRecords&) = delete;
    ConnectingProcessRecords& operator=(const ConnectingProcessRecords&) = delete;

    bool active() const { return failure_.empty(); }
    const std::string& failure() const { return failure_; }
    // The last record of the socket with this cookie; none when it has none (it connected or sent
    // before the records began, or was forgotten for newer ones).
    std::optional<Record> find(uint64_t socketCookie) const;

  private:
    static constexpr int hooks = 4;

    std::string failure_;
    FileDescriptor map_;
    FileDescriptor programs_[hooks];
    FileDescriptor links_[hooks];
};

}  // namespace tovrin
