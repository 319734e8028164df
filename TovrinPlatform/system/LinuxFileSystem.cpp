/*
 * Implements the file operations over POSIX and Linux calls, turning each failure into a
 * generic-category error code taken from errno. Reads go through openRegular, which refuses
 * anything but a regular file before its descriptor is read. Writes go through an OpenFile from
 * createTemporary, then write, then syncAndClose, with rename and syncFolder completing the atomic
 * replacement the base class builds.
 */
#include "TovrinPlatform/system/LinuxFileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "TovrinPlatform/system/FileDescriptor.h"

namespace tovrin {

namespace {

// Must be called right after the failing call, before anything else can change errno.
std::error_code lastError() { return {errno, std::generic_category()}; }
std::error_code errorOf(int code) { return {code, std::generic_category()}; }

// Opens a regular file for reading, with its size; anything else (a folder, a pipe that might
// never be written) is refused.
std::error_code openRegular(const std::filesystem::path& path, FileDescriptor& file, size_t& size) {
    // O_NONBLOCK keeps the open of a pipe with no writer from waiting; such a file is refused just
    // after anyway.
    file = FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file) return lastError();
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return lastError();
    if (!S_ISREG(status.st_mode)) return errorOf(S_ISDIR(status.st_mode) ? EISDIR : EINVAL);
    size = static_cast<size_t>(status.st_size);
    return {};
}

}  // namespace

std::error_code LinuxFileSystem::createFolder(const Path& path) {
    Path built;
    // Each prefix is made in turn, so for /a/b the calls are on /, /a and /a/b. EEXIST is passed
    // over even for a non-folder, which the final stat catches.
    for (const Path& part : path) {
        built /= part;
        if (::mkdir(built.c_str(), 0700) == 0) continue;
        if (errno != EEXIST) return lastError();
    }
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return lastError();
    return S_ISDIR(status.st_mode) ? std::error_code() : errorOf(ENOTDIR);
}

std::error_code LinuxFileSystem::readFile(const Path& path, std::string& contents) {
    contents.clear();
    FileDescriptor file;
    size_t size = 0;
    if (const std::error_code error = openRegular(path, file, size)) return error;
    std::optional<std::string> text = file.readAll();
    // errno still holds the failed read's error, as nothing has run since.
    if (!text) return lastError();
    contents = std::move(*text);
    return {};
}

std::error_code LinuxFileSystem::readLargeFile(const Path& path, FileBuffer& contents) {
    contents.release();
    FileDescriptor file;
    size_t size = 0;
    if (const std::error_code error = openRegular(path, file, size)) return error;
    return contents.readAll(file.get(), size);
}

bool LinuxFileSystem::exists(const Path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

std::error_code LinuxFileSystem::listFolder(const Path& folder, std::vector<std::string>& names) {
    names.clear();
    DIR* directory = ::opendir(folder.c_str());
    if (directory == nullptr) return lastError();
    // readdir returns null both at the end and on error; only errno, cleared before each call,
    // tells them apart.
    errno = 0;
    while (const dirent* entry = ::readdir(directory)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
        errno = 0;
    }
    const int error = errno;
    ::closedir(directory);
    return error != 0 ? errorOf(error) : std::error_code();
}

std::error_code LinuxFileSystem::modificationDate(const Path& path, Date& date) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return lastError();
    // Whole seconds plus nanoseconds as a fraction: 10 s and 250000000 ns give 10.25.
    date = ReferenceDate::fromUnix(static_cast<double>(status.st_mtim.tv_sec) +
                                   static_cast<double>(status.st_mtim.tv_nsec) / 1e9);
    return {};
}

std::error_code LinuxFileSystem::remove(const Path& path) {
    return ::unlink(path.c_str()) == 0 ? std::error_code() : lastError();
}

std::error_code LinuxFileSystem::rename(const Path& from, const Path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code() : lastError();
}

std::error_code LinuxFileSystem::renameWithoutReplacing(const Path& from, const Path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    // EINVAL or ENOSYS means the flag or call is unsupported; any other error, EEXIST included, is
    // the answer.
    if (errno != EINVAL && errno != ENOSYS) return lastError();
    // The file system does not know the flag: a link never replaces either.
    if (::link(from.c_str(), to.c_str()) != 0) return lastError();
    // If this fails, the file is left under both names.
    return ::unlink(from.c_str()) == 0 ? std::error_code() : lastError();
}

std::error_code LinuxFileSystem::createTemporary(const Path& folder, std::string_view stem, OpenFile& file) {
    // A leading dot and a ".tmp" ending keep a left-over temporary file from passing for a
    // stored file after a crash.
    std::string name = ".";
    name.append(stem);
    name.append(".XXXXXX.tmp");
    std::string pattern = (folder / name).string();
    // The 4 is the length of the ".tmp" suffix after the Xs. The Xs are replaced in pattern
    // itself, so pattern becomes the real path.
    const int descriptor = ::mkostemps(pattern.data(), 4, O_CLOEXEC);
    if (descriptor < 0) return lastError();
    file = OpenFile(descriptor, pattern);
    return {};
}

std::error_code LinuxFileSystem::write(OpenFile& file, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(file.descriptor(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return lastError();
        // Without this, a write of nothing would loop forever.
        if (n == 0) return errorOf(EIO);
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

std::error_code LinuxFileSystem::syncAndClose(OpenFile& file) {
    const int synced = ::fsync(file.descriptor()) == 0 ? 0 : errno;
    // The file is closed even when fsync failed. The fsync error wins, and 0 from both gives an
    // empty error code.
    const int closed = file.close();
    return errorOf(synced != 0 ? synced : closed);
}

std::error_code LinuxFileSystem::syncFolder(const Path& folder) {
    const FileDescriptor descriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!descriptor) return lastError();
    return ::fsync(descriptor.get()) == 0 ? std::error_code() : lastError();
}

}  // namespace tovrin
