#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "TovrinPlatform/log/LogLevel.h"

namespace tovrin {

// Which lines beyond error and default are written, per category, and whether private values
// are shown in clear. Read from the environment of the service:
// - TOVRIN_LOG_LEVEL: comma-separated items, each a level ("info", "debug") for every category
//   or "category=level" for one, for example "info,flow=debug"; an item not of these forms is
//   ignored;
// - TOVRIN_LOG_PRIVATE=1 shows domains and addresses in clear (for debugging on one's own machine).
struct LogSettings {
    LogLevel everyCategory = LogLevel::defaultLevel;
    std::vector<std::pair<std::string, LogLevel>> categories;  // later items win
    bool showPrivate = false;

    static LogSettings parse(std::string_view levels, std::string_view privateData);
    // For levels a user typed, which parse would partly ignore: what is wrong with the first item
    // that is not a level or "category=level" for one of `categories`; none when all are.
    static std::optional<std::string> invalidItem(std::string_view levels, std::span<const std::string_view> categories);
    static LogSettings fromEnvironment();

    LogLevel maximumLevel(std::string_view category) const;
};

}  // namespace tovrin
