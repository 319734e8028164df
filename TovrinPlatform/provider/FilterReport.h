#pragma once

#include <cstdint>

#include "TovrinPlatform/provider/FilterFlow.h"

namespace tovrin {

// What a host tells the filter about a flow whose verdict asked for reports: from time to time its
// byte counts, and once more when it closes. Counts are cumulative since the flow began, both
// directions' payload bytes, including those the filter was shown before it decided.
struct FilterReport {
    // The system's numbering of report events; hosts send flowClosed and flowStatistics.
    enum class Event : int64_t { newFlow = 1, dataDecision = 2, flowClosed = 3, flowStatistics = 4 };

    // Null for a report that names no flow.
    FilterFlowRef flow;
    Event event = Event::flowStatistics;
    uint64_t bytesInboundCount = 0;
    uint64_t bytesOutboundCount = 0;
};

}  // namespace tovrin
