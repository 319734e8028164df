#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "TovrinPlatform/system/FileSystem.h"

namespace tovrin {

// The settings installed with the program, in the JSON file "Info.json": the program's own
// identifier ("CFBundleIdentifier"), the signing team ("TovrinTeamID"), the companion app
// ("TovrinAppBundleID") and the control service's name ("NEMachServiceName" inside
// "NetworkExtension"). Readers take a value only when it is present and of the right type; a file
// that is missing or not a JSON object gives settings with no values, and every reader then
// goes on as with a key that is missing.
class BundleSettings {
  public:
    // Where the program finds the file: $TOVRIN_INFO_JSON when set, else the path the build fixed
    // when it fixed one, else share/tovrin/Info.json beside the program's bin folder (empty when
    // the program's own path cannot be read).
    static std::filesystem::path installedPath();

    BundleSettings() = default;
    // The settings of an information object; anything but an object holds no values.
    explicit BundleSettings(nlohmann::json information);
    static BundleSettings load(FileSystem& files, const std::filesystem::path& path);

    // The text under `key`, or none when absent or not text.
    std::optional<std::string> string(std::string_view key) const;
    // The text under `key` inside the object under `group`.
    std::optional<std::string> string(std::string_view group, std::string_view key) const;

    std::optional<std::string> bundleIdentifier() const { return string("CFBundleIdentifier"); }

  private:
    nlohmann::json information_ = nlohmann::json::object();
};

}  // namespace tovrin
