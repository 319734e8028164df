#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "TovrinCore/ControlValue.h"
#include "TovrinCore/TovrinFilterXPC.h"

namespace tovrin {

// What a reply says became of a change that tovrin-ctl asked for: done, refused (and why), or
// saved with rules that will not be applied (and which). The filter answers a refused change like
// one that did nothing, with no reason in the reply, so the client asks it on the same connection
// what it needs to tell the user why: whether this connection's user may change settings, and the
// organization's policy. A request that changes nothing is always done.
struct ControlOutcome {
    enum class Kind { done, refused, notAllApplied };

    Kind kind = Kind::done;
    // For people, one line each: why a change was refused, or each rule that is not applied.
    std::vector<std::string> lines;

    // Asks the filter one more question on the connection; the reply's values, none when it did not
    // answer.
    using Ask = std::function<std::optional<std::vector<ControlValue>>(TovrinFilterXPC::Method)>;

    // The outcome of `method` sent with `arguments` and answered with `reply`. `administrators`
    // names the group whose members may change settings, as the bundle settings give it.
    static ControlOutcome of(TovrinFilterXPC::Method method, std::span<const ControlValue> arguments,
                             std::span<const ControlValue> reply, const Ask& ask, const std::string& administrators);
};

}  // namespace tovrin
