/*
 * Computes SHA-256 or MD5 checksums of open files with OpenSSL and caches them by file version and
 * algorithm. digest() looks a version up under the lock, hashes outside it through compute(), then
 * caches the result only when the file's change time did not move during the read and is at least
 * a second old. When the cache reaches its capacity it is emptied whole rather than trimmed.
 */
#include "TovrinPlatform/identity/ImageDigests.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <vector>

namespace tovrin {

namespace {

// Lets unique_ptr free the OpenSSL context on every early return.
struct DigestContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

std::optional<FileDigest> ImageDigests::compute(int fd, FileDigest::Algorithm algorithm,
                                                std::optional<uint64_t> limit) {
    std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
    const EVP_MD* method = algorithm == FileDigest::Algorithm::sha256 ? EVP_sha256() : EVP_md5();
    if (!context || EVP_DigestInit_ex(context.get(), method, nullptr) != 1) return std::nullopt;
    // A 1 MiB buffer read with pread at explicit offsets, so the descriptor's own file position is
    // left untouched.
    std::vector<uint8_t> buffer(1 << 20);
    off_t offset = 0;
    while (!limit || static_cast<uint64_t>(offset) < *limit) {
        // With a limit, each read asks for no more than what remains: a 1.5 MiB limit reads 1 MiB,
        // then 0.5 MiB, then stops.
        const size_t wanted =
            limit ? std::min<uint64_t>(buffer.size(), *limit - static_cast<uint64_t>(offset)) : buffer.size();
        const ssize_t n = ::pread(fd, buffer.data(), wanted, offset);
        if (n < 0) {
            // An interrupted read is retried at the same offset.
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        // End of file before the limit ends the loop, so a file that shrank is hashed as it now
        // is.
        if (n == 0) break;
        if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(n)) != 1) return std::nullopt;
        offset += n;
    }
    FileDigest digest{algorithm, {}};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.bytes.data(), &length) != 1 ||
        length != FileDigest::size(algorithm))
        return std::nullopt;
    return digest;
}

std::optional<FileDigest> ImageDigests::digest(int fd, FileDigest::Algorithm algorithm) {
    struct stat before {};
    // Only regular files get a checksum; a directory or device gives none.
    if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) return std::nullopt;
    const auto version = std::pair(FileVersion::of(before), algorithm);
    {
        std::lock_guard guard(lock_);
        if (auto found = digests_.find(version); found != digests_.end()) return found->second;
    }
    // A file that grows while it is read is read no further than its length before.
    auto computed = compute(fd, algorithm, static_cast<uint64_t>(before.st_size));
    if (!computed) return std::nullopt;
    // A file written while it was read, or so shortly before that it could still be written under
    // the same times, is not cached under the version seen before the read.
    struct stat after {};
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const int64_t changed = version.first.changed;
    const bool settled = ::fstat(fd, &after) == 0 && FileVersion::nanoseconds(after.st_ctim) == changed &&
                         FileVersion::nanoseconds(now) - changed >= 1'000'000'000;
    std::lock_guard guard(lock_);
    // Counted even when the result is not cached.
    ++computations_;
    if (!settled) return computed;
    if (digests_.size() >= capacity_) digests_.clear();
    digests_.insert_or_assign(version, *computed);
    return computed;
}

uint64_t ImageDigests::computations() const {
    std::lock_guard guard(lock_);
    return computations_;
}

}  // namespace tovrin
