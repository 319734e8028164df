#include "TovrinPlatform/system/CanonicalPath.h"

#include <limits.h>
#include <stdlib.h>

#include <memory>

namespace tovrin {

namespace {

std::string realPath(const std::string& path) {
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

}  // namespace

std::string CanonicalPath::of(std::string_view path) {
    // The deepest folder that exists is resolved, and the rest appended: a record written before
    // its program was installed still names it once installed (say /lib/x on a merged /usr).
    std::string_view existing = path;
    while (true) {
        if (auto resolved = realPath(std::string(existing)); !resolved.empty()) {
            const std::string_view rest = path.substr(existing.size());
            if (!resolved.ends_with('/') || rest.empty()) return resolved.append(rest);
            return resolved.append(rest.substr(1));
        }
        const size_t slash = existing.rfind('/');
        if (slash == std::string_view::npos || slash == 0) return std::string(path);
        existing = existing.substr(0, slash);
    }
}

std::string CanonicalPath::FolderCache::of(std::string_view path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return std::string(path);
    const std::string_view folder = path.substr(0, slash);
    auto found = folders_.find(folder);
    if (found == folders_.end()) found = folders_.emplace(folder, folder.empty() ? std::string("/") : CanonicalPath::of(folder)).first;
    std::string canonical = found->second;
    if (canonical.back() != '/') canonical += '/';
    return canonical.append(path.substr(slash + 1));
}

}  // namespace tovrin
