#pragma once

#include <cstdint>
#include <limits>
#include <optional>

#include "TovrinCore/values/Date.h"

namespace tovrin {

// The hour a date falls in, as every key, database row, timeline bucket and change-feed token of
// the traffic history counts hours: the date's whole seconds since 1970 (rounded down), divided
// by 3600 truncating toward zero, times 3600. One place computes it, so that all of them agree.
//
// Dates from outside (a query's "since") can be anything, so every double has an answer: a date
// too early for 64 bits, or not a number, is `noLimit`, before every hour; one too late is
// `afterEverything`, after every hour. Neither is a multiple of 3600, so neither is ever the hour
// of a real date.
struct TrafficHour {
    static constexpr int64_t secondsPerHour = 3600;
    static constexpr int64_t noLimit = std::numeric_limits<int64_t>::min();
    static constexpr int64_t afterEverything = std::numeric_limits<int64_t>::max();

    static int64_t of(Date date) { return ofUnixSeconds(ReferenceDate::toUnix(date)); }
    static int64_t ofUnixSeconds(double seconds);

    // The first hour a query covers when a client asks from `since`: its hour, or `noLimit` for
    // none. A client's date that has no hour (not a number, infinite, or beyond 64 bits of seconds
    // either way) says nothing usable about a period, so it too asks for the whole history.
    static int64_t firstOf(std::optional<Date> since) {
        if (!since) return noLimit;
        const int64_t hour = of(*since);
        return hour == afterEverything ? noLimit : hour;
    }
};

}  // namespace tovrin
