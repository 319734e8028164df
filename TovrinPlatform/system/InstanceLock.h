#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "TovrinPlatform/system/FileDescriptor.h"

namespace tovrin {

// A lock that one process at a time holds, for as long as it runs: an exclusive flock(2) on a
// file made for it (mode 0600, so that no other user can open it and hold the lock). The kernel
// lets go of a flock however its process ends, so what a killed process left behind is taken over
// at the next start; a running holder is never. The holder writes its process id into the file,
// so that a process refused the lock can name it. The holder removes the file when it lets go.
class InstanceLock {
  public:
    enum class State { taken, heldByAnother, failed };

    // Tries once, without waiting.
    static InstanceLock take(const std::filesystem::path& path);

    InstanceLock(InstanceLock&& other) noexcept = default;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

    State state() const { return state_; }
    // The process that holds it, as it wrote itself into the file (heldByAnother only; none while
    // it has not written yet).
    std::optional<pid_t> holder() const { return holder_; }
    // Why it could not be taken (failed only): an errno value.
    int error() const { return error_; }

  private:
    InstanceLock(State state, std::filesystem::path path, FileDescriptor file)
        : state_(state), path_(std::move(path)), file_(std::move(file)) {}
    void release();

    State state_;
    std::filesystem::path path_;
    FileDescriptor file_;
    std::optional<pid_t> holder_;
    int error_ = 0;
};

}  // namespace tovrin
