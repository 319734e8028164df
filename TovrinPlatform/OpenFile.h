#pragma once

#include <filesystem>
#include <utility>

namespace tovrin {

// A file open for writing, with the path it was opened at; closed when this value goes away.
class OpenFile {
  public:
    OpenFile() = default;
    OpenFile(int descriptor, std::filesystem::path path) : descriptor_(descriptor), path_(std::move(path)) {}
    ~OpenFile() { close(); }
    OpenFile(OpenFile&& other) noexcept
        : descriptor_(std::exchange(other.descriptor_, -1)), path_(std::move(other.path_)) {}
    OpenFile& operator=(OpenFile&& other) noexcept;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    int descriptor() const { return descriptor_; }
    const std::filesystem::path& path() const { return path_; }
    bool isOpen() const { return descriptor_ >= 0; }
    // 0, or the error of close(2) (which may report a delayed write error).
    int close();

  private:
    int descriptor_ = -1;
    std::filesystem::path path_;
};

}  // namespace tovrin
