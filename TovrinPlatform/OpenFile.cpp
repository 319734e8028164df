/*
 * Moves and closes the descriptor of an OpenFile, leaving -1 behind so each descriptor is closed
 * by one owner.
 */
#include "TovrinPlatform/OpenFile.h"

#include <unistd.h>

#include <cerrno>

namespace tovrin {

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
    if (this != &other) {
        close();
        descriptor_ = std::exchange(other.descriptor_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

int OpenFile::close() {
    if (descriptor_ < 0) return 0;
    // The descriptor is cleared before close(2), so a failed close is never retried on the same
    // number.
    const int result = ::close(std::exchange(descriptor_, -1));
    return result == 0 ? 0 : errno;
}

}  // namespace tovrin
