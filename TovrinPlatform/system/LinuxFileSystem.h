#pragma once

#include "TovrinPlatform/system/FileSystem.h"

namespace tovrin {

// The file operations over the Linux system calls. Only regular files are read, so a special
// file put in their place cannot stall the reader. Renaming without replacing uses
// renameat2(RENAME_NOREPLACE), or a hard link and unlink on file systems without it.
class LinuxFileSystem final : public FileSystem {
  public:
    std::error_code createFolder(const Path& path) override;
    std::error_code readFile(const Path& path, std::string& contents) override;
    std::error_code readLargeFile(const Path& path, FileBuffer& contents) override;
    bool exists(const Path& path) override;
    std::error_code listFolder(const Path& folder, std::vector<std::string>& names) override;
    std::error_code modificationDate(const Path& path, Date& date) override;
    std::error_code remove(const Path& path) override;
    std::error_code rename(const Path& from, const Path& to) override;
    std::error_code renameWithoutReplacing(const Path& from, const Path& to) override;
    std::error_code createTemporary(const Path& folder, std::string_view stem, OpenFile& file) override;
    std::error_code write(OpenFile& file, std::string_view bytes) override;
    std::error_code syncAndClose(OpenFile& file) override;
    std::error_code syncFolder(const Path& folder) override;
};

}  // namespace tovrin
