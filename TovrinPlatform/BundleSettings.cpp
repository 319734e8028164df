#include "TovrinPlatform/BundleSettings.h"

namespace tovrin {

#ifndef TOVRIN_INFO_JSON
#define TOVRIN_INFO_JSON "/usr/local/share/tovrin/Info.json"
#endif

std::filesystem::path BundleSettings::installedPath() { return TOVRIN_INFO_JSON; }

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
