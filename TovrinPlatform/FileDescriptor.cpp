/*
 * Closes a descriptor it still holds and marks it -1, so repeated resets are harmless.
 */
#include "TovrinPlatform/FileDescriptor.h"

#include <unistd.h>

namespace tovrin {

void FileDescriptor::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace tovrin
