#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovrin {

// The pieces of the control contract that the filter and its clients (the companion app,
// tovrin-ctl) share besides the protocol itself (TovrinFilterXPC): the code requirement a client
// must satisfy, and the result codes of a rules change.
struct TovrinXPC {
    // The first value of the setRules reply.
    enum class SetRulesResult : int64_t { saved = 0, conflict = 1, notSaved = 2 };

    // The result named by a raw value; none for any value but 0, 1 and 2.
    static std::optional<SetRulesResult> setRulesResult(int64_t rawValue);
    static std::string_view name(SetRulesResult result);

    // The requirement text that admits the companion app `identifier` signed by team `teamID`:
    //   anchor apple generic and identifier "<identifier>" and certificate leaf[subject.OU] = "<teamID>"
    // None when the team identifier is empty or holds anything but ASCII letters and digits (either
    // case, any length), or the identifier is empty or holds anything but ASCII letters, digits, "."
    // and "-". The character tests keep a quote or a clause from ever reaching the requirement.
    static std::optional<std::string> requirement(std::string_view identifier, std::string_view teamID);
};

}  // namespace tovrin
