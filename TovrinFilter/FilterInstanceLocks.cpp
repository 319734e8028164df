/*
 * Takes the locks that keep a second filter off what this one uses, and turns each outcome into a
 * refusal line, a warning or nothing. Each public method builds a lock file path and the words
 * naming what the holder uses, then passes them to take(). A taken lock is kept in held_, so it
 * lasts as long as this object. A lock another process holds gives the refusal line, and one that
 * could not be made adds a warning, unless the caller turns that off, and lets the start go on.
 */
#include "TovrinFilter/FilterInstanceLocks.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace tovrin {

namespace {

// Makes a missing folder that every user must reach (mode 0755), as the control listener does.
std::error_code makeReachableFolder(const std::filesystem::path& folder) {
    std::error_code error;
    // chmod runs only when create_directories made a folder, so an existing folder keeps its mode;
    // an existing folder also returns no error.
    if (std::filesystem::create_directories(folder, error)) ::chmod(folder.c_str(), 0755);
    return error;
}

}  // namespace

std::optional<std::string> FilterInstanceLocks::take(const std::filesystem::path& lockFile, const std::string& what,
                                                     const std::string& advice, bool warn) {
    InstanceLock lock = InstanceLock::take(lockFile);
    switch (lock.state()) {
        case InstanceLock::State::taken:
            // Moved into held_, since the lock is let go once the InstanceLock object is gone.
            held_.push_back(std::move(lock));
            return std::nullopt;
        case InstanceLock::State::heldByAnother: {
            // The holder's process id is named only when the lock reports one; for example,
            // process 812 gives "another tovrin-filter (process 812) uses the state folder …; a
            // filter run beside it …".
            const std::string holder =
                lock.holder() ? "another tovrin-filter (process " + std::to_string(*lock.holder()) + ")"
                              : "another tovrin-filter";
            return holder + " " + what + "; " + advice;
        }
        case InstanceLock::State::failed:
            break;
    }
    // The control socket passes warn as false, so a lock it cannot make there is skipped silently.
    if (warn) {
        warnings_.push_back("cannot lock " + lockFile.string() + ": " + std::strerror(lock.error()) +
                            ", so a second filter would not be kept from what this one uses");
    }
    return std::nullopt;
}

std::optional<std::string> FilterInstanceLocks::lockStateFolder(const std::filesystem::path& folder) {
    return take(folder / "filter.lock", "uses the state folder " + folder.string(),
                "a filter run beside it needs a state folder of its own (--state) and a control folder of its own "
                "(--control-folder)");
}

std::optional<std::string> FilterInstanceLocks::lockControlSocket(const std::filesystem::path& socket) {
    // A folder that cannot be made leaves the socket unlocked and refuses nothing.
    if (makeReachableFolder(socket.parent_path())) return std::nullopt;
    return take(socket.string() + ".lock", "serves the control socket " + socket.string(),
                "a filter run beside it needs a control folder of its own (--control-folder)", false);
}

std::optional<std::string> FilterInstanceLocks::lockNetworkNamespace(const std::optional<std::string>& name) {
    struct stat space {};
    // Without the namespace's device and inode there is no file name to meet at, so this lock is
    // skipped with a warning.
    if (::stat("/proc/self/ns/net", &space) != 0) {
        warnings_.push_back(std::string("cannot tell which network namespace this is, so it is not locked: ") +
                            std::strerror(errno));
        return std::nullopt;
    }
    if (const std::error_code error = makeReachableFolder(namespaceFolder)) {
        warnings_.push_back("cannot lock the network namespace in " + std::string(namespaceFolder) + ": " +
                            error.message() + ", so a second filter would not be kept from it");
        return std::nullopt;
    }
    // For example, inode 123 on device 4 names the namespace "net:[123]" and the file
    // "/run/tovrin/netns-4-123.lock".
    const std::string identity = "net:[" + std::to_string(space.st_ino) + "]";
    const std::filesystem::path lockFile = std::filesystem::path(namespaceFolder) /
                                           ("netns-" + std::to_string(space.st_dev) + "-" +
                                            std::to_string(space.st_ino) + ".lock");
    // With a user's name, the line reads "name (net:[123])"; without one, only the identity.
    return take(lockFile, "filters the network namespace " + (name ? *name + " (" + identity + ")" : identity),
                "one filter runs per network namespace");
}

}  // namespace tovrin
