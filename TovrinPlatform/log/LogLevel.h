#pragma once

#include <cstdint>
#include <string_view>

namespace tovrin {

// The levels of a log line, most severe first. Error and default lines are always written; info
// and debug lines only where they were switched on.
enum class LogLevel : uint8_t { error, defaultLevel, info, debug };

// "error", "default", "info", "debug".
std::string_view logLevelName(LogLevel level);

}  // namespace tovrin
