#pragma once

#include "TovrinCore/values/TextOrder.h"

namespace tovrin {

// Traffic views list their lines biggest first: more bytes both ways first, then more flows, then
// by name in text order. Hosts, domain groups and apps all follow it.
struct TrafficViewOrder {
    // Whether `a` comes before `b`; `name` gives a line's name text.
    template <class View, class Name>
    static bool before(const View& a, const View& b, Name name) {
        const auto totalA = a.totalBytes();
        const auto totalB = b.totalBytes();
        if (totalA != totalB) return totalA > totalB;
        if (a.flows != b.flows) return a.flows > b.flows;
        return TextOrder::less(name(a), name(b));
    }
};

}  // namespace tovrin
