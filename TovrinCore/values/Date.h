#pragma once

namespace tovrin {

// Every date of the system is a number of seconds since 2001-01-01 00:00:00 UTC: the form in which
// rules, records and files carry it.
using Date = double;

struct ReferenceDate {
    // Seconds from 1970-01-01 (the Unix epoch) to 2001-01-01.
    static constexpr double unixOffset = 978307200.0;

    static constexpr Date fromUnix(double unixSeconds) { return unixSeconds - unixOffset; }
    static constexpr double toUnix(Date date) { return date + unixOffset; }
    // The current wall-clock time.
    static Date now();
    // A date before any real one (0001-01-01 00:00:00 UTC): "never" for a pause deadline or the
    // time a file was stored.
    static constexpr Date distantPast = -63113904000.0;
};

}  // namespace tovrin
