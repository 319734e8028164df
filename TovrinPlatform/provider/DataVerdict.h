#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "TovrinPlatform/provider/ReportFrequency.h"

namespace tovrin {

// The filter's answer to bytes it was shown: let the whole flow through from now on, drop it, or
// let some bytes pass and ask to see more. Passing and peeking count in the direction the bytes
// came from, from the end of what that direction has passed so far: after passBytes more bytes
// have passed, the filter wants to see the next peekBytes bytes. So with nothing passed, peeking
// n + 1 bytes after n were shown asks for exactly the next byte; a peek of 0 ends the filter's
// look at that direction, which then passes unseen.
struct DataVerdict {
    struct Allow {
        friend bool operator==(const Allow&, const Allow&) = default;
    };
    struct Drop {
        friend bool operator==(const Drop&, const Drop&) = default;
    };
    struct PassPeek {
        uint64_t passBytes = 0;
        uint64_t peekBytes = 0;
        friend bool operator==(const PassPeek&, const PassPeek&) = default;
    };
    using Action = std::variant<Allow, Drop, PassPeek>;

    Action action;
    bool shouldReport = false;
    ReportFrequency statisticsReportFrequency = ReportFrequency::none;

    static DataVerdict allow() { return {Allow{}}; }
    static DataVerdict drop() { return {Drop{}}; }
    static DataVerdict passPeek(uint64_t passBytes, uint64_t peekBytes) {
        return {PassPeek{passBytes, peekBytes}};
    }

    // This verdict asking for statistics reports at the low rate and a report when the flow closes.
    DataVerdict reporting() const {
        DataVerdict copy = *this;
        copy.shouldReport = true;
        copy.statisticsReportFrequency = ReportFrequency::low;
        return copy;
    }

    // For test messages: "allow", "drop" or "pass 0 peek 318", then " +reports" when asked for.
    std::string description() const;

    friend bool operator==(const DataVerdict&, const DataVerdict&) = default;
};

}  // namespace tovrin
