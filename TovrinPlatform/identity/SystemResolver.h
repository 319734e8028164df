#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tovrin {

// The process of the system's DNS resolver, systemd-resolved, found by its name among the
// processes in /proc. A process's name is its owner's to choose, so only a process of the
// resolver's own account (or of root, who may do anything anyway) counts: another user who names
// a program "systemd-resolve" is never taken for the resolver.
struct SystemResolver {
    // The name the kernel keeps for it: process names are cut to 15 characters.
    static constexpr const char* processName = "systemd-resolve";
    // The account it runs as.
    static constexpr const char* accountName = "systemd-resolve";

    // The user id of the resolver's account; none when the system has no such account.
    static std::optional<uint32_t> account();

    // The lowest process id running under that name as `account` or as root; none when none runs.
    static std::optional<uint32_t> findProcess(std::optional<uint32_t> account,
                                               const std::filesystem::path& processes = "/proc");
};

}  // namespace tovrin
