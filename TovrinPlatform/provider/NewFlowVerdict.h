#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "TovrinPlatform/provider/ReportFrequency.h"

namespace tovrin {

// The filter's answer to a new flow: let it through, drop it, hold it until the filter resumes it
// with another verdict, or show the filter the flow's first bytes in one or both directions before
// it decides. A verdict may ask for reports of the flow's byte counts.
struct NewFlowVerdict {
    struct Allow {
        friend bool operator==(const Allow&, const Allow&) = default;
    };
    struct Drop {
        friend bool operator==(const Drop&, const Drop&) = default;
    };
    struct Pause {
        friend bool operator==(const Pause&, const Pause&) = default;
    };
    // Which directions the filter looks at and how many of their first bytes it wants to see.
    // A direction that is not filtered passes unseen.
    struct FilterData {
        bool filterInbound = false;
        uint64_t peekInboundBytes = 0;
        bool filterOutbound = false;
        uint64_t peekOutboundBytes = 0;
        friend bool operator==(const FilterData&, const FilterData&) = default;
    };
    using Action = std::variant<Allow, Drop, Pause, FilterData>;

    Action action;
    bool shouldReport = false;
    ReportFrequency statisticsReportFrequency = ReportFrequency::none;

    static NewFlowVerdict allow() { return {Allow{}}; }
    static NewFlowVerdict drop() { return {Drop{}}; }
    static NewFlowVerdict pause() { return {Pause{}}; }
    static NewFlowVerdict filterData(bool filterInbound, uint64_t peekInboundBytes, bool filterOutbound,
                                     uint64_t peekOutboundBytes) {
        return {FilterData{filterInbound, peekInboundBytes, filterOutbound, peekOutboundBytes}};
    }
    // The first `bytes` outbound bytes, inbound passing unseen.
    static NewFlowVerdict peekOutbound(uint64_t bytes) { return filterData(false, 0, true, bytes); }
    // The first `bytes` inbound bytes, outbound passing unseen.
    static NewFlowVerdict peekInbound(uint64_t bytes) { return filterData(true, bytes, false, 0); }

    // This verdict asking for statistics reports at the low rate and a report when the flow closes.
    NewFlowVerdict reporting() const {
        NewFlowVerdict copy = *this;
        copy.shouldReport = true;
        copy.statisticsReportFrequency = ReportFrequency::low;
        return copy;
    }

    // For test messages: "allow", "drop", "pause" or "filterData(in 4096, out -)" (a direction
    // not filtered shows "-"), followed by " +reports" when reports are asked for.
    std::string description() const;

    friend bool operator==(const NewFlowVerdict&, const NewFlowVerdict&) = default;
};

}  // namespace tovrin
