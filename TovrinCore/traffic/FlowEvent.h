#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "TovrinCore/traffic/BlockCause.h"
#include "TovrinCore/values/AppIdentity.h"
#include "TovrinCore/values/Date.h"
#include "TovrinCore/values/UUID.h"

namespace tovrin {

// What the filter hands the traffic history about one flow: its verdict, or a report of the bytes
// it has carried so far. Events live only inside the process, on their way from the flow
// callbacks to the aggregator; they are never stored or compared.
struct FlowEvent {
    // The verdict on a new flow.
    struct Decided {
        UUID flow;                               // later byte reports of the flow carry the same
        std::optional<AppIdentity> app;          // none when the app could not be identified
        std::string host;                        // the deciding domain, else the endpoint text, else "?"
        bool hostIsAddress = false;              // no domain was known
        bool blocked = false;                    // the final verdict is block
        Date at = 0;                             // right after the verdict
        std::optional<std::string> version;      // the app's version, when known
        std::optional<std::string> blockedByList;  // the list that blocked it
        std::optional<BlockCause> cause;         // absent for every allowed flow
        uint32_t owner = 0;                      // TrafficOwner of the flow's account
    };

    // The cumulative byte counters of a flow at one report.
    struct Bytes {
        UUID flow;
        uint64_t inbound = 0;
        uint64_t outbound = 0;
        bool closed = false;  // the report ends the flow
        Date at = 0;
    };

    std::variant<Decided, Bytes> value;

    static FlowEvent decided(Decided decided) { return FlowEvent{std::move(decided)}; }
    static FlowEvent bytes(Bytes bytes) { return FlowEvent{std::move(bytes)}; }
};

}  // namespace tovrin
