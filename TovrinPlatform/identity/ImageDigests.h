#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include <absl/container/flat_hash_map.h>

#include "TovrinPlatform/identity/FileDigest.h"
#include "TovrinPlatform/system/FileVersion.h"

namespace tovrin {

// Checksums of executables, each computed once per version of a file. A version is named by its
// device, inode, size, modification time and change time: the change time moves with every write
// and cannot be set back, so content rewritten under an old modification time is hashed again.
// File times advance in coarse steps, so a file changed less than a second before it was read
// could change again under the same times: its checksum is not kept.
// Safe to use from several threads; a checksum is computed outside the lock.
class ImageDigests {
  public:
    static constexpr size_t defaultCapacity = 1024;

    explicit ImageDigests(size_t capacity = defaultCapacity) : capacity_(capacity) {}

    // The checksum of the open file's whole content; none when it cannot be read.
    std::optional<FileDigest> digest(int fd, FileDigest::Algorithm algorithm);

    // How many checksums were computed rather than found, for telling cached answers from fresh ones.
    uint64_t computations() const;

    // The checksum of the file's content, read from its start (up to `limit` bytes when given),
    // without the cache.
    static std::optional<FileDigest> compute(int fd, FileDigest::Algorithm algorithm,
                                             std::optional<uint64_t> limit = std::nullopt);

  private:
    mutable std::mutex lock_;
    absl::flat_hash_map<std::pair<FileVersion, FileDigest::Algorithm>, FileDigest> digests_;  // guarded by lock_
    uint64_t computations_ = 0;                              // guarded by lock_
    const size_t capacity_;
};

}  // namespace tovrin
