/*
 * Works out where the state folder lies and gives it out only once it exists. The overload of
 * defaultRoot that takes the value as an argument can be called without the environment.
 */
#include "TovrinPlatform/system/ApplicationSupport.h"

#include <cstdlib>
#include <string_view>

namespace tovrin {

std::filesystem::path ApplicationSupport::defaultRoot() { return defaultRoot(std::getenv("STATE_DIRECTORY")); }

std::filesystem::path ApplicationSupport::defaultRoot(const char* stateDirectory) {
    if (stateDirectory != nullptr) {
        // Only the text before the first ':' is kept, so "/a:/b" gives "/a". A value with no ':'
        // is kept whole, since find then gives npos.
        const std::string_view first = std::string_view(stateDirectory).substr(0, std::string_view(stateDirectory).find(':'));
        // systemd always gives absolute paths; anything else is not its value.
        if (!first.empty() && first.front() == '/') return std::filesystem::path(first);
    }
    return fallbackRoot;
}

std::optional<std::filesystem::path> ApplicationSupport::directory() const {
    // createFolder's result counts as an error when it converts to true; the folder is then not
    // given out.
    if (root_.empty() || files_.createFolder(root_)) return std::nullopt;
    return root_;
}

}  // namespace tovrin
