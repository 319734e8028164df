#pragma once

#include <string>
#include <string_view>

#include <absl/container/flat_hash_map.h>

#include "TovrinCore/values/SipHasher.h"

namespace tovrin {

// Paths with their symbolic links resolved, so that one file has one name: on a merged /usr,
// dpkg records "/bin/x" while the kernel names the running file "/usr/bin/x".
class CanonicalPath {
  public:
    // The path with every link resolved when the file exists; otherwise its deepest existing
    // folder resolved, followed by the rest; a path with no existing folder but the root unchanged.
    static std::string of(std::string_view path);

    // The same for many paths at once, resolving each folder once. Only the folder is resolved: meant
    // for regular files, whose own name is no link.
    class FolderCache {
      public:
        std::string of(std::string_view path);

      private:
        absl::flat_hash_map<std::string, std::string, KeyedHash, std::equal_to<>> folders_;
    };
};

}  // namespace tovrin
