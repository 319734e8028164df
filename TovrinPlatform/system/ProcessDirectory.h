#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "TovrinPlatform/system/FileDescriptor.h"

namespace tovrin {

// The /proc folder of one process, opened once: every read through it concerns that process, even
// when its id is reused after it exits (the reads then fail instead of describing the newcomer).
class ProcessDirectory {
  public:
    // Room for the executable's path; a longer path counts as unreadable, never as cut short.
    static constexpr size_t pathBufferSize = 4096;

    // None when the process does not exist (or /proc cannot be read).
    static std::optional<ProcessDirectory> open(uint32_t pid);

    // Field 22 of the stat file: the start time in clock ticks after boot.
    std::optional<uint64_t> startTime() const;
    // The second id of the "Uid:" line of the status file.
    std::optional<uint32_t> effectiveUserID() const;
    // The path the executable was started from. The kernel marks a file removed since with
    // " (deleted)"; the mark is dropped, so the process keeps the name it was started under.
    std::optional<std::string> executablePath() const;
    // The running image itself, which stays readable after its file was replaced or removed.
    FileDescriptor openExecutable() const;
    // The status of what an entry of the folder links to ("exe": the running image, "ns/pid": the
    // process's pid namespace); none once the process ended, or for an image once it is a zombie.
    std::optional<struct stat> linkTarget(const char* entry) const;

    // The readings of startTime and effectiveUserID, from the bytes of a stat or status file.
    static std::optional<uint64_t> startTimeIn(std::string_view stat);
    static std::optional<uint32_t> effectiveUserIDIn(std::string_view status);

  private:
    ProcessDirectory(FileDescriptor folder, uint32_t pid) : folder_(std::move(folder)), pid_(pid) {}
    std::optional<std::string> read(const char* name) const;

    FileDescriptor folder_;
    uint32_t pid_;
};

}  // namespace tovrin
