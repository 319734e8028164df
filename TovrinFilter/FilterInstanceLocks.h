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

    // Each takes one lock; none when taken, else the line that stops the start (exit status 2):
    // another filter holds it. A lock that cannot be made (a full disk) stops nothing, since a
    // filter that does not start filters nothing: it is left out with a line in warnings().
    std::optional<std::string> lockStateFolder(const std::filesystem::path& folder);
    // The socket's folder is made as the control listener makes it. A lock this user cannot make
    // there is left out without a word: the listener, which cannot open its socket there either,
    // says so and the filter runs without it.
    std::optional<std::string> lockControlSocket(const std::filesystem::path& socket);
    // The namespace this process is in; `name` is how the user named it, when by name.
    std::optional<std::string> lockNetworkNamespace(const std::optional<std::string>& name);

    // The locks left out, and why.
    const std::vector<std::string>& warnings() const { return warnings_; }

  private:
    // `what` names what the holder uses, `advice` what to do instead.
    std::optional<std::string> take(const std::filesystem::path& lockFile, const std::string& what,
                                    const std::string& advice, bool warn = true);

    std::vector<InstanceLock> held_;
    std::vector<std::string> warnings_;
};

}  // namespace tovrin
