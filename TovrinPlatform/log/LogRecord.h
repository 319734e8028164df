#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "TovrinPlatform/log/LogFormat.h"
#include "TovrinPlatform/log/LogLevel.h"

namespace tovrin {

// One value of a line with the conversion it fills. Text is viewed, not copied: a record lives
// only for the call that writes it.
struct LogArgument {
    LogPlaceholder placeholder;
    std::string_view text;  // for LogValueKind::text
    int64_t number = 0;     // for the other kinds; a bool is 0 or 1
};

// One line on its way to a sink: everything needed to show it, nothing formatted yet.
struct LogRecord {
    LogLevel level = LogLevel::defaultLevel;
    std::string_view subsystem;
    std::string_view category;
    std::string_view format;
    std::span<const LogArgument> arguments;
};

}  // namespace tovrin
