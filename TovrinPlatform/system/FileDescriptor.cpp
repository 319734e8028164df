/*
 * Closes an owned descriptor, and reads one to its end in 64 KiB chunks while retrying interrupted
 * reads.
 */
#include "TovrinPlatform/system/FileDescriptor.h"

#include <unistd.h>

#include <cerrno>

namespace tovrin {

void FileDescriptor::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::optional<std::string> FileDescriptor::readAll(size_t limit) const {
    std::string text;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        // This never underflows, because text stays within limit: with a limit of 100 and 90 bytes
        // held, a 20-byte read fails.
        if (static_cast<size_t>(n) > limit - text.size()) return std::nullopt;
        text.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace tovrin
