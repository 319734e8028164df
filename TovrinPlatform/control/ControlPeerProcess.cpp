#include "TovrinPlatform/control/ControlPeerProcess.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

std::optional<ControlPeerProcess> ControlPeerProcess::hold(pid_t pid, int pidfd, ControlPeerExecWatch* execs) {
    if (pid <= 0 || pidfd < 0) return std::nullopt;
    auto folder = ProcessDirectory::open(static_cast<uint32_t>(pid));
    // The memory and the watch first, then the image: should the process run another program in
    // between, the held address space is already gone, or the exec counted, and the process never
    // passes for the image read.
    FileDescriptor memory = folder ? folder->openMemory() : FileDescriptor();
    if (!memory) return std::nullopt;
    std::optional<ControlPeerExecWatch::Watch> watch = execs ? execs->watch(pid) : std::nullopt;
    // Still alive once its folder is open and its id watched: the folder and the watch are the
    // pidfd's process, not a newer one that got its id.
    if (!isAlive(pidfd)) return std::nullopt;
    if (!sharesNamespace(*folder, "pid") || !sharesNamespace(*folder, "user")) return std::nullopt;
    const auto image = folder->linkTarget("exe");
    if (!image) return std::nullopt;
    return ControlPeerProcess(std::move(*folder), std::move(memory), std::move(watch),
                              Image{image->st_dev, image->st_ino});
}

bool ControlPeerProcess::runsHeldImage() const {
    if (watch_) return watch_->unchanged();
    // Page zero is never mapped: reading it fails (EIO) while the address space lives, and reads
    // nothing once no process uses it. A process that maps it is alive all the same.
    char byte = 0;
    const ssize_t read = ::pread(memory_.get(), &byte, 1, 0);
    return read == 1 || (read < 0 && errno == EIO);
}

std::optional<ControlPeerProcess::Image> ControlPeerProcess::image() const {
    const auto image = folder_.linkTarget("exe");
    if (!image) return std::nullopt;
    return Image{image->st_dev, image->st_ino};
}

}  // namespace tovrin
