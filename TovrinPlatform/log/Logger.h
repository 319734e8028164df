#pragma once

#include <array>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "TovrinPlatform/log/LogFormat.h"
#include "TovrinPlatform/log/LogLevel.h"
#include "TovrinPlatform/log/LogRecord.h"
#include "TovrinPlatform/log/LogSink.h"

namespace tovrin {

// A log handle of one subsystem and category. A line is written with a static format whose
// values carry privacy marks (see LogFormat), at one of four levels. Error and default lines are
// always written; info and debug lines only after setMaximumLevel switched them on. The level
// test is inline and reads one atomic, so a line that is off costs that one load: nothing is
// formatted and the sink is not called. Values are passed by reference and only viewed, so a
// caller whose value is costly to make tests isEnabled first.
//
// Safe to use from any thread at the same time.
class Logger {
  public:
    Logger(std::string subsystem, std::string category, LogSink& sink,
           LogLevel maximum = LogLevel::defaultLevel);

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    std::string_view subsystem() const { return subsystem_; }
    std::string_view category() const { return category_; }

    bool isEnabled(LogLevel level) const noexcept {
        return level <= maximum_.load(std::memory_order_relaxed);
    }
    // Lines up to `maximum` are written; error and default lines always are.
    void setMaximumLevel(LogLevel maximum) noexcept;

    template <class... Args>
    void error(LogFormatFor<Args...> format, const Args&... values) const {
        write(LogLevel::error, format, values...);
    }
    // A line at the default level.
    template <class... Args>
    void log(LogFormatFor<Args...> format, const Args&... values) const {
        write(LogLevel::defaultLevel, format, values...);
    }
    template <class... Args>
    void info(LogFormatFor<Args...> format, const Args&... values) const {
        write(LogLevel::info, format, values...);
    }
    template <class... Args>
    void debug(LogFormatFor<Args...> format, const Args&... values) const {
        write(LogLevel::debug, format, values...);
    }

    template <class... Args>
    void write(LogLevel level, LogFormatFor<Args...> format, const Args&... values) const {
        if (!isEnabled(level)) return;
        [[maybe_unused]] const auto placeholders = format.placeholders();
        [[maybe_unused]] size_t index = 0;
        const std::array<LogArgument, sizeof...(Args)> arguments{argument(placeholders[index++], values)...};
        send(level, format.text(), arguments);
    }

  private:
    template <class Arg>
    static LogArgument argument(const LogPlaceholder& placeholder, const Arg& value) {
        LogArgument made{placeholder, {}, 0};
        if constexpr (std::convertible_to<const Arg&, std::string_view>) {
            made.text = std::string_view(value);
        } else if constexpr (std::same_as<Arg, bool>) {
            made.number = value ? 1 : 0;
        } else {
            made.number = static_cast<int64_t>(value);
        }
        return made;
    }

    void send(LogLevel level, std::string_view format, std::span<const LogArgument> arguments) const;

    std::string subsystem_;
    std::string category_;
    LogSink& sink_;
    std::atomic<LogLevel> maximum_;
};

}  // namespace tovrin
