#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "TovrinCore/values/IPNetwork.h"
#include "TovrinPlatform/provider/FilterFlow.h"

namespace tovrin {

// The settings a filter applies when it starts: which flows the system hands to it and what
// happens to the others. The first rule that covers a flow gives its action; a flow no rule covers
// gets the default action.
struct FilterSettings {
    // The system's numbering of filter actions.
    enum class Action : int64_t { allow = 1, drop = 2, filterData = 4 };
    enum class Protocol : int64_t { any = 0, tcp = 1, udp = 2 };
    enum class Direction : int64_t { any = 0, inbound = 1, outbound = 2 };

    // The flows a rule covers: by remote network (none covers every remote end, names included),
    // IP protocol and direction.
    struct NetworkRule {
        std::optional<IPNetwork> remoteNetwork;
        Protocol protocol = Protocol::any;
        Direction direction = Direction::any;
        friend bool operator==(const NetworkRule&, const NetworkRule&) = default;
    };
    struct Rule {
        NetworkRule networkRule;
        Action action = Action::filterData;
        friend bool operator==(const Rule&, const Rule&) = default;
    };

    std::vector<Rule> rules;
    Action defaultAction = Action::allow;

    // One rule handing every outbound flow of any protocol to any address to the filter; the rest
    // allowed.
    static FilterSettings everyOutboundFlow() {
        return {{{{std::nullopt, Protocol::any, Direction::outbound}, Action::filterData}}, Action::allow};
    }

    // What these settings do with an outbound flow.
    Action actionForOutbound(const FilterFlow& flow) const;

    friend bool operator==(const FilterSettings&, const FilterSettings&) = default;
};

}  // namespace tovrin
