#pragma once

#include <filesystem>
#include <optional>

#include "TovrinPlatform/system/FileSystem.h"

namespace tovrin {

// The folder where the filter keeps its files (rules, profiles, lists, traffic database): the
// service's state directory. Its place is chosen once: given explicitly (tests, the command
// line), else the first entry of $STATE_DIRECTORY that systemd sets for a unit with
// StateDirectory=, else /var/lib/tovrin. It is created with mode 0700, with its parents, when
// first asked for.
class ApplicationSupport {
  public:
    static constexpr const char* fallbackRoot = "/var/lib/tovrin";

    ApplicationSupport(FileSystem& files, std::filesystem::path root) : files_(files), root_(std::move(root)) {}

    // $STATE_DIRECTORY's first entry (entries are separated by ':'), else fallbackRoot.
    static std::filesystem::path defaultRoot();
    static std::filesystem::path defaultRoot(const char* stateDirectory);

    // The folder, created when missing; none when it cannot be created or is no folder.
    std::optional<std::filesystem::path> directory() const;
    FileSystem& files() const { return files_; }

  private:
    FileSystem& files_;
    std::filesystem::path root_;
};

}  // namespace tovrin
