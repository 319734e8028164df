#include "TovrinPlatform/system/FileSystem.h"

namespace tovrin {

std::error_code FileSystem::writeAtomically(const Path& path, std::string_view bytes) {
    const Path folder = path.parent_path();
    OpenFile file;
    if (auto error = createTemporary(folder, path.filename().string(), file)) return error;
    const Path temporary = file.path();
    std::error_code error = write(file, bytes);
    if (!error) error = syncAndClose(file);
    if (!error) error = rename(temporary, path);
    if (error) {
        file.close();
        (void)remove(temporary);
        return error;
    }
    // The new file is in place; a failure to flush the folder only weakens durability after a
    // crash, and the caller can do nothing about it, so it is not reported as a failed write.
    (void)syncFolder(folder);
    return {};
}

}  // namespace tovrin
