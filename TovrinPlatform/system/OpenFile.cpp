/*
 * Closes the descriptor once, returning close(2)'s errno or 0.
 */
#include "TovrinPlatform/system/OpenFile.h"

#include <unistd.h>

#include <cerrno>

namespace tovrin {

int OpenFile::close() {
    if (!isOpen()) return 0;
    return ::close(descriptor_.release()) == 0 ? 0 : errno;
}

}  // namespace tovrin
