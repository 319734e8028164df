/*
 * Reads the log settings from two environment values, and separately checks a typed level string.
 * parse is lenient: it splits on commas and drops without notice any item that names no known
 * level or has an empty category. invalidItem walks the same items strictly and reports the first
 * bad one. maximumLevel answers per category from the parsed result.
 */
#include "TovrinPlatform/log/LogSettings.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

namespace tovrin {

namespace {

std::optional<LogLevel> levelNamed(std::string_view name) {
    // "error" is no name here, so "error" or "flow=error" is ignored by parse and refused by
    // invalidItem.
    if (name == "default") return LogLevel::defaultLevel;
    if (name == "info") return LogLevel::info;
    if (name == "debug") return LogLevel::debug;
    return std::nullopt;
}

}  // namespace

LogSettings LogSettings::parse(std::string_view levels, std::string_view privateData) {
    LogSettings settings;
    settings.showPrivate = privateData == "1";
    while (!levels.empty()) {
        const size_t comma = levels.find(',');
        const std::string_view item = levels.substr(0, comma);
        // The last item has no comma, so levels becomes empty and the loop ends; an empty item
        // from ",," names no level and is skipped.
        levels = comma == std::string_view::npos ? std::string_view() : levels.substr(comma + 1);
        const size_t equals = item.find('=');
        if (equals == std::string_view::npos) {
            if (auto level = levelNamed(item)) settings.everyCategory = *level;
        } else if (auto level = levelNamed(item.substr(equals + 1)); level && equals > 0) {
            settings.categories.emplace_back(std::string(item.substr(0, equals)), *level);
        }
    }
    return settings;
}

std::optional<std::string> LogSettings::invalidItem(std::string_view levels,
                                                    std::span<const std::string_view> categories) {
    // An empty string is refused here, although parse takes it as no change.
    if (levels.empty()) return "no level given";
    for (;;) {
        const size_t comma = levels.find(',');
        const std::string_view item = levels.substr(0, comma);
        const size_t equals = item.find('=');
        const std::string_view level = equals == std::string_view::npos ? item : item.substr(equals + 1);
        const auto quoted = [item] { return std::string(1, '"').append(item).append(1, '"'); };
        if (!levelNamed(level)) return quoted().append(" names no level (default, info or debug)");
        if (equals != std::string_view::npos &&
            std::find(categories.begin(), categories.end(), item.substr(0, equals)) == categories.end()) {
            std::string refusal = quoted().append(" names no category (");
            for (const std::string_view category : categories) {
                // For the categories flow and dns, the message ends "names no category (flow,
                // dns)".
                if (category != categories.front()) refusal.append(", ");
                refusal.append(category);
            }
            return refusal.append(")");
        }
        // Unlike parse, "info," goes on to an empty last item and is refused as naming no level.
        if (comma == std::string_view::npos) return std::nullopt;
        levels.remove_prefix(comma + 1);
    }
}

LogSettings LogSettings::fromEnvironment() {
    const char* levels = std::getenv("TOVRIN_LOG_LEVEL");
    const char* privateData = std::getenv("TOVRIN_LOG_PRIVATE");
    // An unset variable reads as empty: no levels beyond default, and private values hashed.
    return parse(levels ? levels : "", privateData ? privateData : "");
}

LogLevel LogSettings::maximumLevel(std::string_view category) const {
    LogLevel level = everyCategory;
    for (const auto& [name, named] : categories) {
        // The loop does not stop at the first match, so "flow=debug,flow=info" gives info; a named
        // category overrides everyCategory whatever the order.
        if (name == category) level = named;
    }
    return level;
}

}  // namespace tovrin
