#include "TovrinPlatform/system/BundleSettings.h"

#include <cstdlib>
#include <system_error>

namespace tovrin {

// A build may fix the path; by default the file is found beside the program, so that an install
// under any prefix (and any DESTDIR) finds its own.
#ifndef TOVRIN_INFO_JSON
#define TOVRIN_INFO_JSON ""
#endif

// A program started with another settings file (tovrin-filter --bundle) names it in the
// environment, where every part that reads the settings finds it.
std::filesystem::path BundleSettings::installedPath() {
    const char* chosen = std::getenv("TOVRIN_INFO_JSON");
    if (chosen != nullptr && *chosen != '\0') return chosen;
    if (*TOVRIN_INFO_JSON != '\0') return TOVRIN_INFO_JSON;
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    return program.parent_path().parent_path() / "share/tovrin/Info.json";
}

BundleSettings::BundleSettings(nlohmann::json information) {
    if (information.is_object()) information_ = std::move(information);
}

BundleSettings BundleSettings::load(FileSystem& files, const std::filesystem::path& path) {
    std::string text;
    if (files.readFile(path, text)) return BundleSettings();
    return BundleSettings(nlohmann::json::parse(text, nullptr, false));
}

std::optional<std::string> BundleSettings::string(std::string_view key) const {
    const auto found = information_.find(key);
    if (found == information_.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::optional<std::string> BundleSettings::string(std::string_view group, std::string_view key) const {
    const auto found = information_.find(group);
    if (found == information_.end() || !found->is_object()) return std::nullopt;
    const auto inner = found->find(key);
    if (inner == found->end() || !inner->is_string()) return std::nullopt;
    return inner->get<std::string>();
}

}  // namespace tovrin
