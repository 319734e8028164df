#pragma once

#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "TovrinCore/ControlValue.h"
#include "TovrinCore/TovrinFilterXPC.h"

namespace tovrin {

// One sub-command of tovrin-ctl: the words that name it and its arguments become one control
// request, and the request's reply becomes a JSON object, with the JSON the filter sent embedded
// as JSON. Each control method has one sub-command, except setRules, whose successor
// setRulesNamingUnapplied `rules set` sends (the companion app's older versions call setRules).
struct ControlCommand {
    // Words that do not name a command, or arguments that do not read.
    class UsageError : public std::runtime_error {
      public:
        using std::runtime_error::runtime_error;
    };

    TovrinFilterXPC::Method method;
    std::vector<ControlValue> arguments;

    // Reads the file a command names ("-" is standard input), or raises std::runtime_error.
    using FileReader = std::function<std::string(const std::string& path)>;

    // The command the words name (the program's options already taken off).
    static ControlCommand parse(std::span<const std::string> words, const FileReader& readFile);

    // The reply of a method as a JSON object, one key per value. Data that holds JSON is embedded
    // as it is, other data as text, and absent data as null.
    static nlohmann::json describe(TovrinFilterXPC::Method method, std::span<const ControlValue> values);

    // Every command's synopsis, one per line.
    static std::string synopsis();
};

}  // namespace tovrin
