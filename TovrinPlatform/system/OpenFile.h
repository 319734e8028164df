#pragma once

#include <filesystem>
#include <utility>

#include "TovrinPlatform/system/FileDescriptor.h"

namespace tovrin {

// A file open for writing, with the path it was opened at; closed when this value goes away.
class OpenFile {
  public:
    OpenFile() = default;
    OpenFile(int descriptor, std::filesystem::path path) : descriptor_(descriptor), path_(std::move(path)) {}

    int descriptor() const { return descriptor_.get(); }
    const std::filesystem::path& path() const { return path_; }
    bool isOpen() const { return static_cast<bool>(descriptor_); }
    // 0, or the error of close(2) (which may report a delayed write error).
    int close();

  private:
    FileDescriptor descriptor_;
    std::filesystem::path path_;
};

}  // namespace tovrin
