#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tovrin {

// The process of the system's DNS resolver, systemd-resolved, found by its name among the
// processes in /proc.
struct SystemResolver {
    // The name the kernel keeps for it: process names are cut to 15 characters.
    static constexpr const char* processName = "systemd-resolve";

    // The lowest process id running under that name; none when none runs.
    static std::optional<uint32_t> findProcess(const std::filesystem::path& processes = "/proc");
};

}  // namespace tovrin
