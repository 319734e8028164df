#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "TovrinCore/values/Date.h"

namespace tovrin {

// Dates as internet date-time text (RFC 3339), in the proleptic Gregorian calendar. Writing gives
// UTC with whole seconds and "Z"; reading also takes fractional seconds and numeric offsets.
struct InternetDateTime {
    // The first and the last instant that four-digit years can name, as whole seconds.
    static constexpr Date earliestWritable = -63113904000.0;  // 0001-01-01T00:00:00Z
    static constexpr Date latestWritable = 252423993599.0;    // 9999-12-31T23:59:59Z

    // Whether `format` has a text for the date: it is finite and its whole second, rounded down,
    // falls in the years 0001 to 9999.
    static bool isWritable(Date date);
    // "YYYY-MM-DDTHH:MM:SSZ", the sub-second part rounded down; none for a date that is not
    // writable.
    static std::optional<std::string> format(Date date);
    // None for anything but "YYYY-MM-DDTHH:MM:SS", an optional "." with one or more digits, and
    // "Z" or "+HH:MM" / "-HH:MM" ("T" and "Z" in either case); none too for an instant that
    // `format` has no text for (the year 0000, or an offset that carries the time out of the
    // years 0001 to 9999), so that whatever reads can be written again.
    static std::optional<Date> parse(std::string_view text);
};

}  // namespace tovrin
