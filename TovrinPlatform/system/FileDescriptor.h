#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace tovrin {

// An open file descriptor, closed when the owner lets go of it. Empty (-1) when an open failed.
class FileDescriptor {
  public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset();
    // Gives up ownership: the caller closes the descriptor.
    int release() { return std::exchange(fd_, -1); }

    // Everything from the current offset to the end; none when a read fails or there is more
    // than `limit` bytes.
    std::optional<std::string> readAll(size_t limit = std::numeric_limits<size_t>::max()) const;

  private:
    int fd_ = -1;
};

}  // namespace tovrin
