#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace tovrin {

// One version of a file, as its status names it: device, inode, size, modification time and
// change time. A file replaced by renaming has another inode; one rewritten in place, another
// change time (which, unlike the modification time, cannot be set back).
struct FileVersion {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t modified = 0;  // nanoseconds since 1970
    int64_t changed = 0;   // nanoseconds since 1970

    static FileVersion of(const struct stat& status) {
        return {status.st_dev, status.st_ino, status.st_size, nanoseconds(status.st_mtim),
                nanoseconds(status.st_ctim)};
    }
    // The version of the file at a path (links followed); none when there is none.
    static std::optional<FileVersion> at(const char* path) {
        struct stat status {};
        if (::stat(path, &status) != 0) return std::nullopt;
        return of(status);
    }
    static int64_t nanoseconds(const timespec& time) {
        return static_cast<int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
    }

    friend bool operator==(const FileVersion&, const FileVersion&) = default;
    template <class H>
    friend H AbslHashValue(H hash, const FileVersion& v) {
        return H::combine(std::move(hash), v.device, v.inode, v.size, v.modified, v.changed);
    }
};

}  // namespace tovrin
