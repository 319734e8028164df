#pragma once

#include <cstdlib>
#include <filesystem>

namespace tovrin::fuzz {

// Makes the temporary folders made after it (TemporaryFolder) go to memory when the system has
// such a folder: a target that writes files for every input then spends its time on the input
// rather than on the disk flushing what it writes. Place it before the first folder is made.
struct InMemoryTemporaryFolders {
    InMemoryTemporaryFolders() {
        if (std::filesystem::is_directory("/dev/shm")) setenv("TMPDIR", "/dev/shm", 1);
    }
};

}  // namespace tovrin::fuzz
