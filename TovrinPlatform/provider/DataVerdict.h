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
// look at that direction, which then passes unseen (and, unless the verdict asks to hear it, the
// filter is not told when the outbound side ends).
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
        // Of the direction's datagrams from now on, only those whose first byte masked with
        // datagramMask equals datagramValue are shown (a mask of 0 shows every one).
        uint8_t datagramMask = 0;
        uint8_t datagramValue = 0;
        // With a peek of 0: the direction passes unseen, but its end is still told to the filter.
        bool endWanted = false;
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

    // This pass-and-peek verdict showing, of the direction's datagrams from now on, only those whose
    // first byte masked with mask equals value: the others pass unseen, and the window moves past
    // them as if they had been shown and passed, so that a flow whose filter looks only at some of
    // its datagrams costs nothing for the rest. A stream is shown whole. Other verdicts are kept.
    DataVerdict showingOnlyDatagrams(uint8_t mask, uint8_t value) const;

    // This pass-and-peek verdict, when it ends the look at the outbound bytes (a peek of 0), still
    // asking to hear when the outbound side ends (handleOutboundDataComplete, at the flow's own end
    // or a stop), as a direction still looked at is heard: a filter that let the bytes of a flow it
    // has not decided yet pass unseen decides it then. Meanwhile the flow is still being decided.
    DataVerdict hearingTheEnd() const;

    // For test messages: "allow", "drop" or "pass 0 peek 318", then " datagrams &80=80" when it
    // shows only some datagrams, " +end" when it asks to hear the end and " +reports" when asked for.
    std::string description() const;

    friend bool operator==(const DataVerdict&, const DataVerdict&) = default;
};

}  // namespace tovrin
