#pragma once

// A network namespace of the machine's namespace list (`ip netns`), for tests that run whole
// programs in it: the filter with its nftables table, servers and clients. Loopback is up, and
// /etc/netns/<name>/resolv.conf names a resolver on 127.0.0.1, which `ip netns exec` shows the
// programs as /etc/resolv.conf. Everything is deleted again when the value goes away; processes
// still running in it are killed first. Needs root; available() is false otherwise.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/Commands.h"

namespace tovrin::test {

class NamedNetworkNamespace {
  public:
    explicit NamedNetworkNamespace(const std::string& purpose)
        : name_("tovrin-test-" + purpose + "-" + std::to_string(::getpid())) {
        if (::geteuid() != 0 || !hasTool("ip")) {
            reason_ = "making a network namespace needs root and iproute2";
            return;
        }
        runCommand("ip netns delete " + name_ + " >/dev/null 2>&1");
        if (runCommand("ip netns add " + name_ + " 2>&1").status != 0) {
            reason_ = "`ip netns add` failed: this system cannot make network namespaces";
            return;
        }
        created_ = true;
        std::filesystem::create_directories(configuration());
        // The test's DNS server answers every name it is asked, so a look-up never waits out the
        // time-out; it is long only so that a busy machine's slow answer still counts.
        std::ofstream(configuration() / "resolv.conf") << "nameserver 127.0.0.1\noptions attempts:2 timeout:10\n";
        if (runCommand(exec("ip link set lo up") + " 2>&1").status != 0) reason_ = "cannot bring loopback up";
    }
    ~NamedNetworkNamespace() {
        if (!created_) return;
        runCommand("ip netns pids " + name_ + " 2>/dev/null | xargs -r kill -9 2>/dev/null");
        runCommand("ip netns delete " + name_ + " >/dev/null 2>&1");
        std::error_code ignored;
        std::filesystem::remove_all(configuration(), ignored);
    }
    NamedNetworkNamespace(const NamedNetworkNamespace&) = delete;
    NamedNetworkNamespace& operator=(const NamedNetworkNamespace&) = delete;

    bool available() const { return created_ && reason_.empty(); }
    const std::string& reason() const { return reason_; }
    const std::string& name() const { return name_; }

    // A shell command that runs `command` inside the namespace.
    std::string exec(const std::string& command) const { return "ip netns exec " + name_ + " " + command; }

  private:
    std::filesystem::path configuration() const { return std::filesystem::path("/etc/netns") / name_; }

    std::string name_;
    std::string reason_;
    bool created_ = false;
};

}  // namespace tovrin::test
