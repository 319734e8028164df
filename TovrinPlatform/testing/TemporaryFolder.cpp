/*
 * Makes a uniquely named folder under the system's temporary folder, throwing std::system_error if
 * that fails. On destruction, it gives owner permissions back to every folder inside and then
 * removes the whole tree, ignoring any errors.
 */
#include "TovrinPlatform/testing/TemporaryFolder.h"

#include <stdlib.h>

#include <stdexcept>
#include <string>
#include <system_error>

namespace tovrin {

TemporaryFolder::TemporaryFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tovrin-test-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in the buffer in place, so afterwards pattern holds the
    // created folder's path.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
    // Every call reports into this code instead of throwing, so the destructor never throws.
    std::error_code ignored;
    // A test may have taken write permission away from a folder inside; give it back first.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        if (it->is_directory(ignored)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
        }
    }
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace tovrin
