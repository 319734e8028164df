#include "TovrinPlatform/system/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <utility>

namespace tovrin {

namespace {

// The process id a holder wrote; none before it wrote one.
std::optional<pid_t> writtenHolder(int descriptor) {
    char text[32] = {};
    const ssize_t count = ::pread(descriptor, text, sizeof text - 1, 0);
    if (count <= 0) return std::nullopt;
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(text, text + count, pid);
    if (error != std::errc() || pid <= 0) return std::nullopt;
    return pid;
}

}  // namespace

InstanceLock InstanceLock::take(const std::filesystem::path& path) {
    // A holder removes the file as it lets go: a file opened just before that holds no lock worth
    // having, so the lock counts only on the file the path names once it is held.
    for (int attempt = 0; attempt < 100; ++attempt) {
        FileDescriptor file(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file) {
            InstanceLock failed(State::failed, path, FileDescriptor());
            failed.error_ = errno;
            return failed;
        }
        if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            InstanceLock refused(error == EWOULDBLOCK ? State::heldByAnother : State::failed, path, FileDescriptor());
            refused.error_ = error;
            if (error == EWOULDBLOCK) refused.holder_ = writtenHolder(file.get());
            return refused;
        }
        struct stat opened {};
        struct stat named {};
        if (::fstat(file.get(), &opened) != 0) break;
        if (::stat(path.c_str(), &named) != 0 || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino)
            continue;
        // The process id only names the holder to those refused: a disk too full to hold it takes
        // nothing from the lock.
        const std::string pid = std::to_string(::getpid()) + "\n";
        if (::ftruncate(file.get(), 0) == 0) (void)!::pwrite(file.get(), pid.data(), pid.size(), 0);
        return InstanceLock(State::taken, path, std::move(file));
    }
    InstanceLock failed(State::failed, path, FileDescriptor());
    failed.error_ = EAGAIN;
    return failed;
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        release();
        state_ = other.state_;
        path_ = std::move(other.path_);
        file_ = std::move(other.file_);
        holder_ = other.holder_;
        error_ = other.error_;
    }
    return *this;
}

InstanceLock::~InstanceLock() {
    release();
}

void InstanceLock::release() {
    if (!file_) return;
    // Removed while still held, so that no later start finds this file and takes a lock on it
    // that counts for nothing.
    ::unlink(path_.c_str());
    file_.reset();
}

}  // namespace tovrin
