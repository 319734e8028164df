/*
 * Reads a descriptor's bytes into an anonymous private mapping, doubling it by mremap whenever it
 * fills, and unmaps it on release. Moves take the mapping and leave the source empty, so the
 * source's own release then unmaps nothing.
 */
#include "TovrinPlatform/system/FileBuffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

namespace tovrin {

namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

size_t pageSize() {
    static const auto size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

}  // namespace

FileBuffer::FileBuffer(FileBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

FileBuffer& FileBuffer::operator=(FileBuffer&& other) noexcept {
    // Without this check, a self-move would unmap the bytes and then take back the fields that
    // release had already emptied.
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mapped_ = std::exchange(other.mapped_, 0);
    }
    return *this;
}

void FileBuffer::release() {
    if (data_ != nullptr) ::munmap(data_, mapped_);
    data_ = nullptr;
    size_ = 0;
    mapped_ = 0;
}

std::error_code FileBuffer::readAll(int descriptor, size_t expectedSize) {
    release();
    // Keeps the rounding below from overflowing.
    if (expectedSize > std::numeric_limits<size_t>::max() / 2) return {ENOMEM, std::generic_category()};
    // A byte beyond the expected size, so that the read that finds the end has room to look.
    const size_t page = pageSize();
    // With 4096-byte pages, 4096 expected bytes give 8192 and 0 give 4096: there is always at
    // least one spare byte.
    const size_t capacity = (expectedSize + page) / page * page;
    void* mapped = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return lastError();
    data_ = static_cast<char*>(mapped);
    mapped_ = capacity;
    const auto failed = [this] {
        const std::error_code error = lastError();
        release();
        return error;
    };
    while (true) {
        if (size_ == mapped_) {
            // The file grew since its size was taken.
            void* grown = ::mremap(data_, mapped_, mapped_ * 2, MREMAP_MAYMOVE);
            if (grown == MAP_FAILED) return failed();
            data_ = static_cast<char*>(grown);
            mapped_ *= 2;
        }
        const ssize_t n = ::read(descriptor, data_ + size_, mapped_ - size_);
        // A read cut short by a signal is retried. A read of 0 is the end, and the bytes read so
        // far are kept.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed();
        if (n == 0) return {};
        size_ += static_cast<size_t>(n);
    }
}

}  // namespace tovrin
