#include "TovrinPlatform/system/ProcessDirectory.h"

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
    if (error != std::errc() || end == text.data()) return std::nullopt;
    return value;
}

// Field `index` (from 0) of a line whose fields are separated by runs of `separators`.
std::optional<std::string_view> field(std::string_view line, int index, std::string_view separators) {
    for (int i = 0;; ++i) {
        const size_t start = line.find_first_not_of(separators);
        if (start == std::string_view::npos) return std::nullopt;
        line.remove_prefix(start);
        const size_t end = line.find_first_of(separators);
        if (i == index) return line.substr(0, end);
        if (end == std::string_view::npos) return std::nullopt;
        line.remove_prefix(end);
    }
}

}  // namespace

std::optional<ProcessDirectory> ProcessDirectory::open(uint32_t pid) {
    const std::string path = "/proc/" + std::to_string(pid);
    FileDescriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return std::nullopt;
    return ProcessDirectory(std::move(folder), pid);
}

std::optional<std::string> ProcessDirectory::read(const char* name) const {
    const FileDescriptor file(::openat(folder_.get(), name, O_RDONLY | O_CLOEXEC));
    if (!file) return std::nullopt;
    auto text = file.readAll();  // fails with ESRCH once the process is gone
    if (!text || text->empty()) return std::nullopt;
    return text;
}

std::optional<uint64_t> ProcessDirectory::startTime() const {
    // The first thread's stat holds the process's start time as well, and costs the same whatever
    // the number of threads: the process's own sums the CPU time of every thread first.
    const std::string firstThread = "task/" + std::to_string(pid_) + "/stat";
    const auto stat = read(firstThread.c_str());
    if (!stat) return std::nullopt;
    return startTimeIn(*stat);
}

std::optional<uint64_t> ProcessDirectory::startTimeIn(std::string_view stat) {
    // The command name in parentheses may hold spaces and parentheses: fields resume after the
    // last ")". The first field after it is field 3, so field 22 is the 20th.
    const size_t close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    auto started = field(stat.substr(close + 1), 19, " ");
    if (!started) return std::nullopt;
    return number<uint64_t>(*started);
}

std::optional<uint32_t> ProcessDirectory::effectiveUserID() const {
    const auto status = read("status");
    if (!status) return std::nullopt;
    return effectiveUserIDIn(*status);
}

std::optional<uint32_t> ProcessDirectory::effectiveUserIDIn(std::string_view status) {
    const size_t line = status.find("\nUid:");
    if (line == std::string_view::npos) return std::nullopt;
    // "Uid:" then the real, effective, saved and file-system ids, separated by tabs.
    std::string_view ids = status.substr(line + 5);
    auto effective = field(ids.substr(0, ids.find('\n')), 1, " \t");
    if (!effective) return std::nullopt;
    return number<uint32_t>(*effective);
}

std::optional<std::string> ProcessDirectory::executablePath() const {
    char buffer[pathBufferSize];
    const ssize_t n = ::readlinkat(folder_.get(), "exe", buffer, sizeof buffer);
    // readlink fills the whole buffer when the path did not fit: that is a failure, not a path.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return std::nullopt;
    std::string path(buffer, static_cast<size_t>(n));
    constexpr std::string_view deletedMark = " (deleted)";
    struct stat image {};
    if (path.ends_with(deletedMark) && ::fstatat(folder_.get(), "exe", &image, 0) == 0 && image.st_nlink == 0)
        path.resize(path.size() - deletedMark.size());
    return path;
}

FileDescriptor ProcessDirectory::openExecutable() const {
    return FileDescriptor(::openat(folder_.get(), "exe", O_RDONLY | O_CLOEXEC));
}

std::optional<struct stat> ProcessDirectory::linkTarget(const char* entry) const {
    struct stat target {};
    if (::fstatat(folder_.get(), entry, &target, 0) != 0) return std::nullopt;
    return target;
}

}  // namespace tovrin
