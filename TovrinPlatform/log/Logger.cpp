/*
 * Sends records to the sink; Logger's inline write has already tested the level.
 */
#include "TovrinPlatform/log/Logger.h"

#include <algorithm>

namespace tovrin {

Logger::Logger(std::string subsystem, std::string category, LogSink& sink, LogLevel maximum)
    : subsystem_(std::move(subsystem)), category_(std::move(category)), sink_(sink), maximum_(LogLevel::defaultLevel) {
    // Going through setMaximumLevel applies the same clamp as any later call.
    setMaximumLevel(maximum);
}

void Logger::setMaximumLevel(LogLevel maximum) noexcept {
    // setMaximumLevel(LogLevel::error) still leaves default lines on.
    maximum_.store(std::max(maximum, LogLevel::defaultLevel), std::memory_order_relaxed);
}

void Logger::send(LogLevel level, std::string_view format, std::span<const LogArgument> arguments) const {
    sink_.write(LogRecord{level, subsystem_, category_, format, arguments});
}

}  // namespace tovrin
