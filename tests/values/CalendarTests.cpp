/*
 * Tests Calendar::startOfDay, time-zone lookup by name, and the UTC calendar. The main test sends
 * its cases as a JSON list to a Python zoneinfo script run as a separate process. It then compares
 * the script's answers with the calendar's by position, so the script's output order must follow
 * the case order. Separate tests cover inputs no calendar day can hold and names that are not
 * zones.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "TovrinCore/values/Calendar.h"
#include "tests/support/ExternalTools.h"

namespace tovrin {
namespace {

using test::hasTool;
using test::runCommand;
using test::shellQuoted;
using test::TemporaryFile;

// The first instant of the local day, found the slow way: walk back minute by minute (every
// transition of these years falls on a whole minute) while the local date stays the same.
constexpr const char* startOfDayByZoneinfo = R"PY(
import json, sys
from datetime import datetime
from zoneinfo import ZoneInfo
out = []
for zone, t in json.loads(sys.argv[1]):
    z = ZoneInfo(zone)
    day = datetime.fromtimestamp(t, z).date()
    s = t - t % 60
    while datetime.fromtimestamp(s - 60, z).date() == day:
        s -= 60
    out.append(s)
print(json.dumps(out))
)PY";

// Skipping rather than failing keeps the test from depending on a host tool being present.
TEST(Calendar, StartOfDayAgreesWithZoneinfo) {
    if (!hasTool("python3")) GTEST_SKIP() << "python3 is not installed";
    const struct {
        const char* zone;
        int64_t unix;  // an instant of the day, UTC
        const char* why;
    } cases[] = {
        {"Europe/Berlin", 1718884800, "summer day"},
        {"Europe/Berlin", 1711886400, "clocks jump at 02:00"},
        {"Europe/Berlin", 1729987200, "clocks fall back at 03:00"},
        {"Europe/Berlin", 1718834400, "exactly local midnight"},
        {"Europe/Berlin", 1718920799, "last second of the day"},
        {"America/New_York", 1710090000, "spring forward, west of UTC"},
        {"America/Sao_Paulo", 1541343600, "clocks jumped from 00:00 to 01:00"},
        {"America/Sao_Paulo", 1541300400, "the first instant of that day"},
        {"America/Santiago", 1662912000, "clocks jump from 24:00 to 01:00"},
        {"America/Santiago", 1680447600, "the hour before midnight repeats"},
        {"America/Santiago", 1680406200, "inside the repeated hour"},
        {"America/Havana", 1678636800, "clocks jump from 00:00 to 01:00"},
        {"America/Havana", 1699200000, "clocks fall back from 01:00 to 00:00: midnight twice"},
        {"Asia/Beirut", 1648382400, "clocks jump from 00:00 to 01:00"},
        {"Asia/Tehran", 1616414400, "clocks jumped from 00:00 to 01:00"},
        {"Australia/Lord_Howe", 1696161600, "half-hour clock change"},
        {"Asia/Kolkata", 1718884800, "half-hour offset"},
        {"Asia/Kathmandu", 1718884800, "quarter-hour offset"},
        {"Pacific/Apia", 1325332800, "the day after a skipped day"},
        {"Pacific/Kiritimati", 1718884800, "fourteen hours east"},
        {"America/Adak", 1718884800, "ten hours west"},
        {"Europe/London", 946684800, "2000-01-01 00:00 local"},
    };
    nlohmann::json input = nlohmann::json::array();
    for (const auto& c : cases) input.push_back({c.zone, c.unix});
    TemporaryFile script(startOfDayByZoneinfo);
    // The script goes in a temporary file, but the small case list is passed inline as one
    // shell-quoted argument.
    const auto result = runCommand("python3 " + shellQuoted(script.path()) + " " + shellQuoted(input.dump()));
    ASSERT_EQ(result.status, 0) << result.output;
    const auto expected = nlohmann::json::parse(result.output);
    // Checked first so that expected[i] below never reads past the script's answers.
    ASSERT_EQ(expected.size(), std::size(cases));

    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const auto calendar = Calendar::inZone(c.zone);
        ASSERT_TRUE(calendar) << c.zone;
        // A fraction of a second changes nothing.
        const Date date = ReferenceDate::fromUnix(static_cast<double>(c.unix) + 0.75);
        // The script returns whole seconds, and the 0.75 s added above must be dropped, so an
        // exact comparison shows the result is truncated to the day's first second.
        EXPECT_EQ(ReferenceDate::toUnix(calendar->startOfDay(date)), expected[i].get<double>())
            << c.zone << " at " << c.unix << ": " << c.why;
    }
}

TEST(Calendar, UTCAndDatesItCannotPlace) {
    const Calendar utc = Calendar::utc();
    EXPECT_EQ(utc.timeZoneName(), "UTC");
    // 86400 × 19000 is a whole number of days, so it is a UTC midnight; 5000.5 seconds into that
    // day floors back to it.
    EXPECT_EQ(utc.startOfDay(ReferenceDate::fromUnix(86400.0 * 19000 + 5000.5)),
              ReferenceDate::fromUnix(86400.0 * 19000));
    // One second before the epoch belongs to the previous day, so the start is −86400, not 0: the
    // day is found by flooring, not by rounding toward zero.
    EXPECT_EQ(utc.startOfDay(ReferenceDate::fromUnix(-1)), ReferenceDate::fromUnix(-86400));
    EXPECT_EQ(Calendar::inZone("Etc/UTC")->startOfDay(12345.0), utc.startOfDay(12345.0));

    const auto berlin = Calendar::inZone("Europe/Berlin");
    ASSERT_TRUE(berlin);
    constexpr double infinity = std::numeric_limits<double>::infinity();
    // NaN stays NaN, and infinities and ±1e300, far outside any calendar day, come back unchanged
    // for both a fixed-offset and a zone-rule calendar.
    for (const Calendar& calendar : {utc, *berlin}) {
        EXPECT_TRUE(std::isnan(calendar.startOfDay(std::nan(""))));
        EXPECT_EQ(calendar.startOfDay(infinity), infinity);
        EXPECT_EQ(calendar.startOfDay(-infinity), -infinity);
        EXPECT_EQ(calendar.startOfDay(1e300), 1e300);
        EXPECT_EQ(calendar.startOfDay(-1e300), -1e300);
    }
}

TEST(Calendar, ZonesByName) {
    EXPECT_EQ(Calendar::inZone("Europe/Berlin")->timeZoneName(), "Europe/Berlin");
    // Link names in the zone database resolve as well as canonical names.
    EXPECT_TRUE(Calendar::inZone("US/Eastern"));  // a link to America/New_York
    // Empty, unknown and wrongly cased names give no calendar, and so do path-like strings that
    // are not zone names.
    for (const char* name : {"", "Europe/Nowhere", "europe/berlin", "../../etc/passwd", "/etc/localtime"})
        EXPECT_FALSE(Calendar::inZone(name)) << name;
    // current() gives a calendar with a non-empty zone name.
    const Calendar current = Calendar::current();
    EXPECT_FALSE(current.timeZoneName().empty());
}

}  // namespace
}  // namespace tovrin
