/*
 * Reads facts about one process through a descriptor of its /proc/<pid> folder. open takes the
 * folder once, and each reader opens its file relative to that descriptor, so later reads use the
 * same folder rather than looking the path up again. read returns a file's whole text. startTime
 * and effectiveUserID parse single fields out of stat and status, while executablePath and
 * openExecutable use the exe link.
 */
#include "TovrinPlatform/ProcessDirectory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <string_view>

namespace tovrin {

namespace {

template <class T>
std::optional<T> number(std::string_view text) {
    T value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Only a leading number is needed: "12x" gives 12, but text without digits, or a value that
    // overflows T, gives none.
    if (error != std::errc() || end == text.data()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<ProcessDirectory> ProcessDirectory::open(uint32_t pid) {
    const std::string path = "/proc/" + std::to_string(pid);
    FileDescriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // No such process, or a folder that cannot be opened, gives none.
    if (!folder) return std::nullopt;
    return ProcessDirectory(std::move(folder));
}

std::optional<std::string> ProcessDirectory::read(const char* name) const {
    FileDescriptor file(::openat(folder_.get(), name, O_RDONLY | O_CLOEXEC));
    if (!file) return std::nullopt;
    std::string text;
    char buffer[4096];
    while (true) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0) return std::nullopt;  // ESRCH once the process is gone
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    // An empty file is treated like one that could not be read.
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<uint64_t> ProcessDirectory::startTime() const {
    auto stat = read("stat");
    if (!stat) return std::nullopt;
    // The command name in parentheses may hold spaces and parentheses: fields resume after the
    // last ")". The first field after it is field 3, so field 22 is the 20th.
    const size_t close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(*stat).substr(close + 1);
    // For "42 (a b) S 1 ...", rest starts at " S 1": field 3 is "S", field 4 is "1", and so on up
    // to field 22, the start time in clock ticks after boot.
    for (int field = 3; field <= 22; ++field) {
        const size_t start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(start);
        const size_t end = rest.find(' ');
        const std::string_view value = rest.substr(0, end);
        if (field == 22) return number<uint64_t>(value);
        // Field 22 may end the text, but an earlier field with no space after it means the line is
        // too short.
        if (end == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(end);
    }
    return std::nullopt;
}

std::optional<uint32_t> ProcessDirectory::effectiveUserID() const {
    auto status = read("status");
    if (!status) return std::nullopt;
    // The leading newline matches "Uid:" only at the start of a line.
    const size_t line = status->find("\nUid:");
    if (line == std::string::npos) return std::nullopt;
    // "Uid:" then the real, effective, saved and file-system ids, separated by tabs.
    std::string_view rest = std::string_view(*status).substr(line + 5);
    // Parsing is kept inside the Uid line, so fields from later lines are never read.
    rest = rest.substr(0, rest.find('\n'));
    // Field 0, the real id, is skipped and field 1 is returned: "\t1000\t0\t0\t0" gives 0, the
    // effective id.
    for (int field = 0; field < 2; ++field) {
        const size_t start = rest.find_first_not_of(" \t");
        if (start == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(start);
        const size_t end = rest.find_first_of(" \t");
        if (field == 1) return number<uint32_t>(rest.substr(0, end));
        if (end == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(end);
    }
    return std::nullopt;
}

std::optional<std::string> ProcessDirectory::executablePath() const {
    char buffer[pathBufferSize];
    const ssize_t n = ::readlinkat(folder_.get(), "exe", buffer, sizeof buffer);
    // readlink fills the whole buffer when the path did not fit: that is a failure, not a path.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return std::nullopt;
    std::string path(buffer, static_cast<size_t>(n));
    constexpr std::string_view deletedMark = " (deleted)";
    struct stat image {};
    // The kernel appends " (deleted)" to the link of an unlinked image. The suffix is cut only
    // when the running file has no links left, so a file that is really named with that ending
    // keeps it.
    if (path.ends_with(deletedMark) && ::fstatat(folder_.get(), "exe", &image, 0) == 0 && image.st_nlink == 0)
        path.resize(path.size() - deletedMark.size());
    return path;
}

FileDescriptor ProcessDirectory::openExecutable() const {
    // Opening through the exe link reaches the running image even after its path was replaced or
    // removed.
    return FileDescriptor(::openat(folder_.get(), "exe", O_RDONLY | O_CLOEXEC));
}

}  // namespace tovrin
