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
    if (std::filesystem::create_directories(folder, error)) ::chmod(folder.c_str(), 0755);
    return error;
}

}  // namespace

std::optional<FilterInstanceLocks::Refusal> FilterInstanceLocks::take(const std::filesystem::path& lockFile,
                                                                     const std::string& what,
                                                                     const std::string& advice) {
    InstanceLock lock = InstanceLock::take(lockFile);
    switch (lock.state()) {
        case InstanceLock::State::taken:
            held_.push_back(std::move(lock));
            return std::nullopt;
        case InstanceLock::State::heldByAnother: {
            const std::string holder =
                lock.holder() ? "another tovrin-filter (process " + std::to_string(*lock.holder()) + ")"
                              : "another tovrin-filter";
            return Refusal{holder + " " + what + "; " + advice, 2};
        }
        case InstanceLock::State::failed:
            break;
    }
    return Refusal{"cannot lock " + lockFile.string() + ": " + std::strerror(lock.error()), 1};
}

std::optional<FilterInstanceLocks::Refusal> FilterInstanceLocks::lockStateFolder(const std::filesystem::path& folder) {
    return take(folder / "filter.lock", "uses the state folder " + folder.string(),
                "a filter run beside it needs a state folder of its own (--state) and a control folder of its own "
                "(--control-folder)");
}

std::optional<FilterInstanceLocks::Refusal> FilterInstanceLocks::lockControlSocket(const std::filesystem::path& socket) {
    if (makeReachableFolder(socket.parent_path())) return std::nullopt;
    const std::filesystem::path lockFile = socket.string() + ".lock";
    std::optional<Refusal> refusal =
        take(lockFile, "serves the control socket " + socket.string(),
             "a filter run beside it needs a control folder of its own (--control-folder)");
    if (refusal && refusal->status != 2) return std::nullopt;
    return refusal;
}

std::optional<FilterInstanceLocks::Refusal> FilterInstanceLocks::lockNetworkNamespace(
    const std::optional<std::string>& name) {
    struct stat space {};
    if (::stat("/proc/self/ns/net", &space) != 0) {
        return Refusal{std::string("cannot tell which network namespace this is: ") + std::strerror(errno), 1};
    }
    if (const std::error_code error = makeReachableFolder(namespaceFolder)) {
        return Refusal{"cannot lock the network namespace in " + std::string(namespaceFolder) + ": " + error.message(),
                       1};
    }
    const std::string identity = "net:[" + std::to_string(space.st_ino) + "]";
    const std::filesystem::path lockFile = std::filesystem::path(namespaceFolder) /
                                           ("netns-" + std::to_string(space.st_dev) + "-" +
                                            std::to_string(space.st_ino) + ".lock");
    return take(lockFile,
                "filters the network namespace " + (name ? *name + " (" + identity + ")" : identity),
                "one filter runs per network namespace");
}

}  // namespace tovrin
