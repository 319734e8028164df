/*
 * Finds and reads the bundle's JSON settings file and answers string lookups from it, either at
 * the top level or one level down inside a named group; missing keys and values that are not
 * strings give none.
 */
#include "TovrinPlatform/BundleSettings.h"

#include <cstdlib>

namespace tovrin {

#ifndef TOVRIN_INFO_JSON
#define TOVRIN_INFO_JSON "/usr/local/share/tovrin/Info.json"
#endif

// A program started with another settings file (tovrin-filter --bundle) names it in the
// environment, where every part that reads the settings finds it.
std::filesystem::path BundleSettings::installedPath() {
    const char* chosen = std::getenv("TOVRIN_INFO_JSON");
    // An empty variable counts as unset, so the compiled-in path is used.
    return chosen != nullptr && *chosen != '\0' ? chosen : TOVRIN_INFO_JSON;
}

BundleSettings::BundleSettings(nlohmann::json information) {
    // Unparsable text arrives as a discarded value and any non-object is ignored, so a bad file
    // yields settings whose lookups all return none.
    if (information.is_object()) information_ = std::move(information);
}

BundleSettings BundleSettings::load(FileSystem& files, const std::filesystem::path& path) {
    std::string text;
    if (files.readFile(path, text)) return BundleSettings();
    // Passing false turns off exceptions, so malformed JSON reaches the constructor rather than
    // throwing.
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
