#pragma once

#include <cstddef>
#include <string_view>
#include <system_error>

namespace tovrin {

// A file's bytes in memory mapped for them alone, given back to the system as soon as the buffer
// is released. For files of megabytes that are read once and parsed in place (the installed
// blocklists): a text of that size taken from the heap settles in the space earlier blocks left
// free, and those pages then stay resident after it is freed; a string grown as it is read is
// also copied as it grows. The mapping is anonymous and filled with read(2) rather than a mapping
// of the file itself, so that another writer shortening the file while it is parsed cannot end
// the reader with SIGBUS.
class FileBuffer {
  public:
    FileBuffer() = default;
    FileBuffer(FileBuffer&& other) noexcept;
    FileBuffer& operator=(FileBuffer&& other) noexcept;
    FileBuffer(const FileBuffer&) = delete;
    FileBuffer& operator=(const FileBuffer&) = delete;
    ~FileBuffer() { release(); }

    // Replaces the bytes held with those from the descriptor's offset to its end, in a mapping
    // sized for `expectedSize` bytes (the size fstat gave); a file that grew since is still read
    // whole. On failure the buffer is empty and the error is errno's.
    std::error_code readAll(int descriptor, size_t expectedSize);

    std::string_view view() const { return {data_, size_}; }
    size_t size() const { return size_; }
    // Unmaps the bytes; the buffer is empty.
    void release();

  private:
    char* data_ = nullptr;
    size_t size_ = 0;
    size_t mapped_ = 0;
};

}  // namespace tovrin
