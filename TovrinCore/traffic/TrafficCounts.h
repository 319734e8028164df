#pragma once

#include "TovrinCore/values/Saturating.h"

namespace tovrin {

// The four counters every traffic line carries (bytes in and out, flows, blocked flows), added from
// one line into another: a record into its host, hosts into their app or site.
struct TrafficCounts {
    template <class Into, class From>
    static void add(Into& into, const From& from) {
        into.bytesIn = Saturating::add(into.bytesIn, from.bytesIn);
        into.bytesOut = Saturating::add(into.bytesOut, from.bytesOut);
        into.flows = Saturating::add(into.flows, from.flows);
        into.blockedFlows = Saturating::add(into.blockedFlows, from.blockedFlows);
    }
};

}  // namespace tovrin
