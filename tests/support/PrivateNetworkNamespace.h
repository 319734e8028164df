#pragma once

// Moves the calling thread into a network namespace of its own, with only loopback up, and back
// when the value goes away. Sockets, netlink requests and forked children made by the thread in
// between see only this namespace, so a test can install firewall rules and send traffic without
// touching the machine's own network. Needs root (CAP_SYS_ADMIN); available() is false otherwise.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tovrin::test {

class PrivateNetworkNamespace {
  public:
    PrivateNetworkNamespace() {
        original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (original_ < 0) {
            reason_ = std::string("cannot open this thread's network namespace: ") + std::strerror(errno);
            return;
        }
        if (::unshare(CLONE_NEWNET) != 0) {
            reason_ = std::string("cannot make a network namespace (needs root): ") + std::strerror(errno);
            return;
        }
        entered_ = true;
        if (!bringLoopbackUp()) reason_ = "cannot bring loopback up with `ip link set lo up`";
    }
    ~PrivateNetworkNamespace() {
        if (entered_) ::setns(original_, CLONE_NEWNET);
        if (original_ >= 0) ::close(original_);
    }
    PrivateNetworkNamespace(const PrivateNetworkNamespace&) = delete;
    PrivateNetworkNamespace& operator=(const PrivateNetworkNamespace&) = delete;

    bool available() const { return entered_ && reason_.empty(); }
    // Why the namespace is not available, for the skip message.
    const std::string& reason() const { return reason_; }

  private:
    // A child process starts in the calling thread's namespace, so the tool acts on this one.
    static bool bringLoopbackUp() { return std::system("ip link set lo up >/dev/null 2>&1") == 0; }

    int original_ = -1;
    bool entered_ = false;
    std::string reason_;
};

}  // namespace tovrin::test
