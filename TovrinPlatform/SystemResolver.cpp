/*
 * Scans a process folder for entries with numeric names whose comm file's first line equals
 * processName, and keeps the lowest such id.
 */
#include "TovrinPlatform/SystemResolver.h"

#include <charconv>
#include <fstream>
#include <string>
#include <system_error>

namespace tovrin {

std::optional<uint32_t> SystemResolver::findProcess(const std::filesystem::path& processes) {
    std::optional<uint32_t> found;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(processes, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        uint32_t pid = 0;
        const auto [last, parsed] = std::from_chars(name.data(), name.data() + name.size(), pid);
        // Entries whose names are not wholly a number, such as self, are skipped.
        if (parsed != std::errc() || last != name.data() + name.size()) continue;
        std::ifstream comm(entry->path() / "comm");
        std::string command;
        if (!std::getline(comm, command) || command != processName) continue;
        // Several matches resolve to the lowest id, so the result does not depend on directory
        // order.
        if (!found || pid < *found) found = pid;
    }
    return found;
}

}  // namespace tovrin
