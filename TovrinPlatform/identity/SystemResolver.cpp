/*
 * Finds the resolver's user id through the password database, then scans a /proc-style folder for
 * its process. Each numeric entry is checked first by its comm name and then by the effective user
 * id its status file gives, and the lowest pid that passes is kept.
 */
#include "TovrinPlatform/identity/SystemResolver.h"

#include <pwd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "TovrinPlatform/system/ProcessDirectory.h"

namespace tovrin {

std::optional<uint32_t> SystemResolver::account() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwnam_r fails (for example with ERANGE when an entry needs more than the 16 KiB buffer)
    // or leaves found null when no such account exists; both give none.
    if (::getpwnam_r(accountName, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    return static_cast<uint32_t>(found->pw_uid);
}

std::optional<uint32_t> SystemResolver::findProcess(std::optional<uint32_t> account,
                                                    const std::filesystem::path& processes) {
    std::optional<uint32_t> found;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(processes, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        uint32_t pid = 0;
        const auto [last, parsed] = std::from_chars(name.data(), name.data() + name.size(), pid);
        // Only entries whose whole name is a number count, so "self" and "12a" are skipped.
        if (parsed != std::errc() || last != name.data() + name.size()) continue;
        // A pid above the best so far cannot win, so its files are never read.
        if (found && pid > *found) continue;
        std::ifstream comm(entry->path() / "comm");
        std::string command;
        if (!std::getline(comm, command) || command != processName) continue;
        std::ifstream statusFile(entry->path() / "status");
        const std::string status((std::istreambuf_iterator<char>(statusFile)), std::istreambuf_iterator<char>());
        const std::optional<uint32_t> user = ProcessDirectory::effectiveUserIDIn(status);
        // With account none, `*user != account` is always true and only root's processes count;
        // with account 980, users 0 and 980 pass and 1000 is rejected.
        if (!user || (*user != 0 && *user != account)) continue;
        found = pid;
    }
    return found;
}

}  // namespace tovrin
