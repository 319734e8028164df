#include "TovrinPlatform/control/ControlPeerProcess.h"

#include <poll.h>
#include <sys/stat.h>

#include <string>

namespace tovrin {

namespace {

// A pidfd turns readable once its process has exited.
bool isAlive(int pidfd) {
    pollfd entry{pidfd, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 0;
}

bool sameFile(const struct stat& one, const struct stat& other) {
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// Whether the process lives in this process's namespace of the kind ("user", "pid").
bool sharesNamespace(const ProcessDirectory& process, const char* kind) {
    const std::string entry = std::string("ns/") + kind;
    const auto theirs = process.linkTarget(entry.c_str());
    struct stat ours {};
    return theirs && ::stat(("/proc/self/" + entry).c_str(), &ours) == 0 && sameFile(*theirs, ours);
}

}  // namespace

std::optional<ControlPeerProcess> ControlPeerProcess::hold(pid_t pid, int pidfd, ControlPeerExecWatch& execs) {
    if (pid <= 0 || pidfd < 0) return std::nullopt;
    auto folder = ProcessDirectory::open(static_cast<uint32_t>(pid));
    if (!folder) return std::nullopt;
    // The watch first, then the image: should the process run another program in between, the exec
    // is counted, and the process never passes for the image read.
    std::optional<ControlPeerExecWatch::Watch> watch = execs.watch(pid);
    if (!watch) return std::nullopt;
    // Still alive once its folder is open and its id watched: the folder and the watch are the
    // pidfd's process, not a newer one that got its id.
    if (!isAlive(pidfd)) return std::nullopt;
    if (!sharesNamespace(*folder, "pid") || !sharesNamespace(*folder, "user")) return std::nullopt;
    const auto image = folder->linkTarget("exe");
    if (!image) return std::nullopt;
    return ControlPeerProcess(std::move(*folder), std::move(*watch), Image{image->st_dev, image->st_ino});
}

std::optional<ControlPeerProcess::Image> ControlPeerProcess::image() const {
    const auto image = folder_.linkTarget("exe");
    if (!image) return std::nullopt;
    return Image{image->st_dev, image->st_ino};
}

}  // namespace tovrin
