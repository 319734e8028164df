#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "TovrinCore/rules/RuleAction.h"
#include "TovrinCore/rules/RuleMatcher.h"
#include "TovrinCore/values/AppIdentity.h"
#include "TovrinCore/values/IPAddress.h"

namespace tovrin {

// Which of several matching rules decides a flow: a block wins unless an allow that also
// matches lies strictly inside it (an exception carved out of the block), and a block beats an
// allow with the very same condition.
struct RuleResolution {
    struct Entry {
        RuleMatcher matcher;
        RuleAction action;
    };
    struct Result {
        RuleAction action;
        // The deciding entry's position in the input, from 0.
        size_t index;
        friend bool operator==(const Result&, const Result&) = default;
    };

    // None when no entry matches. Expired rules are the caller's to leave out.
    static std::optional<Result> decide(std::span<const Entry> rules, const std::optional<AppIdentity>& app,
                                        std::optional<std::string_view> domain,
                                        const std::optional<IPAddress>& address,
                                        std::optional<uint16_t> port);
};

}  // namespace tovrin
