#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "TovrinFilter/ProcessIdentityLookup.h"
#include "TovrinPlatform/identity/ProcessInfo.h"

namespace tovrin {

// The files and processes a user names on tovrin-filter's command line, checked at start as the
// filter would later use them. One that cannot be used stops the start (exit status 2) with the
// line given here, which names the option, what it named and why, instead of a filter that runs
// without it: apps named by path where the user's trust store names them, a control socket that
// never opens, a resolver whose answers are never read.
struct FilterOptionChecks {
    // --trust-store DIR: a folder this process can read. None when it can be used.
    static std::optional<std::string> trustStore(const std::string& folder);
    // --bundle FILE: a file that reads as one JSON object, whose control service name, when it
    // has one, is a name a socket can be made for. None when it can be used.
    static std::optional<std::string> bundle(const std::string& path);
    // --control-folder DIR: a folder (or one that can be made) where this process can make the
    // control socket of the bundle's service `serviceName` (when the bundle names one), within the
    // length a socket path may have. None when it can be used.
    static std::optional<std::string> controlFolder(const std::filesystem::path& folder,
                                                    const std::optional<std::string>& serviceName);
    // --resolver PID: the process whose audit token is `token` is the system resolver the way
    // the flow path tells it, by the identity its code signature gives. None when it is.
    static std::optional<std::string> resolver(uint32_t pid, std::span<const uint8_t> token,
                                               const std::string& trustStore,
                                               const ProcessIdentityLookup& lookup,
                                               const ProcessInfo& processes);
};

}  // namespace tovrin
