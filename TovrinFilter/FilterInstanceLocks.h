#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "TovrinPlatform/system/InstanceLock.h"

namespace tovrin {

// What one filter process holds alone while it runs, so that a second filter never takes it over
// from a running one: its state folder (the rules, lists and history it writes), its control
// socket (which a second filter would replace, and remove as it ends), and live the network
// namespace it filters (whose nftables table a second filter would replace, and remove as it
// ends). Each is an InstanceLock, which a filter that was killed no longer holds: a restart takes
// over what it left behind. The locks are let go when this goes away.
//
// A namespace's lock lives in namespaceFolder, named after the namespace's device and inode as
// /proc/self/ns/net shows them (what `ip netns identify` compares), so that filters started by
// name, by --live inside the namespace or through another mount of it meet at one file; /run is
// emptied at boot, as namespaces are. The folder is root's alone: no user can take a namespace's
// lock first and so keep the filter from starting.
class FilterInstanceLocks {
  public:
    static constexpr const char* namespaceFolder = "/run/tovrin";

    // Why the start stops: another filter holds the lock (status 2), or it could not be made
    // (status 1).
    struct Refusal {
        std::string line;
        int status;
    };

    // Each takes one lock; none when taken.
    std::optional<Refusal> lockStateFolder(const std::filesystem::path& folder);
    // The socket's folder is made as the control listener makes it. A lock that cannot be made
    // (a folder this user cannot write) is no refusal: the listener, which cannot open its socket
    // there either, says so and the filter runs without it.
    std::optional<Refusal> lockControlSocket(const std::filesystem::path& socket);
    // The namespace this process is in; `name` is how the user named it, when by name.
    std::optional<Refusal> lockNetworkNamespace(const std::optional<std::string>& name);

  private:
    // `what` names what the holder uses, `advice` what to do instead.
    std::optional<Refusal> take(const std::filesystem::path& lockFile, const std::string& what,
                                const std::string& advice);

    std::vector<InstanceLock> held_;
};

}  // namespace tovrin
