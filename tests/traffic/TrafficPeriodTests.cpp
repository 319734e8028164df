/*
 * Checks each TrafficPeriod case both ways. Its raw value, id and JSON form are its lowercase
 * name, and parsing accepts only those exact names. The fixed periods start a set number of
 * seconds before now in any time zone, "all" has no start, and "today" starts at the calendar's
 * local midnight.
 */
#include <gtest/gtest.h>

#include <optional>

#include "TovrinCore/traffic/TrafficPeriod.h"
#include "TovrinCore/values/DecodingError.h"

namespace tovrin {
namespace {

TEST(TrafficPeriod, RawValuesAreTheCaseNames) {
    const char* names[] = {"hour", "today", "day", "week", "month", "all"};
    // The size check must pass before the index loop reads names, so a case added without a name
    // here fails instead of reading past the array.
    ASSERT_EQ(TrafficPeriods::allCases.size(), std::size(names));
    for (size_t i = 0; i < std::size(names); ++i) {
        const TrafficPeriod period = TrafficPeriods::allCases[i];
        EXPECT_EQ(TrafficPeriods::rawValue(period), names[i]);
        EXPECT_EQ(TrafficPeriods::id(period), names[i]);
        EXPECT_EQ(TrafficPeriods::fromRawValue(names[i]), period);
        EXPECT_EQ(TrafficPeriods::fromJSON(TrafficPeriods::toJSON(period)), period);
    }
    // Parsing is exact: a change of case, a surrounding space, a plural or a shorthand gives
    // nullopt, never a near match.
    for (const char* text : {"Week", "WEEK", "", " week", "week ", "hours", "30d"})
        EXPECT_EQ(TrafficPeriods::fromRawValue(text), std::nullopt) << text;
    // Through JSON the same refusal, and a value that is not a string, raise DecodingError instead
    // of returning nullopt.
    EXPECT_THROW(TrafficPeriods::fromJSON(nlohmann::json("Week")), DecodingError);
    EXPECT_THROW(TrafficPeriods::fromJSON(nlohmann::json(1)), DecodingError);
}

TEST(TrafficPeriod, FixedWindowsKeepTheirLengthInSeconds) {
    // 2024-03-31 12:00 UTC, the day Berlin moves its clocks: fixed windows ignore that.
    const Date now = ReferenceDate::fromUnix(1711886400);
    for (const Calendar& calendar : {Calendar::utc(), *Calendar::inZone("Europe/Berlin")}) {
        EXPECT_EQ(TrafficPeriods::start(TrafficPeriod::hour, now, calendar), now - 3600);
        EXPECT_EQ(TrafficPeriods::start(TrafficPeriod::day, now, calendar), now - 86400);
        EXPECT_EQ(TrafficPeriods::start(TrafficPeriod::week, now, calendar), now - 604800);
        // A month is 30 days of 86400 seconds (2592000), not a calendar month, so the Berlin clock
        // change does not alter it.
        EXPECT_EQ(TrafficPeriods::start(TrafficPeriod::month, now, calendar), now - 2592000);
        EXPECT_EQ(TrafficPeriods::start(TrafficPeriod::all, now, calendar), std::nullopt);
    }
}

TEST(TrafficPeriod, TodayStartsAtTheCalendarsMidnight) {
    const Calendar berlin = *Calendar::inZone("Europe/Berlin");
    // 2024-06-20 00:00:00 and 23:59:59 in Berlin (UTC+2).
    const Date midnight = ReferenceDate::fromUnix(1718834400);
    EXPECT_EQ(TrafficPeriods::start(TrafficPeriod::today, midnight, berlin), midnight);
    // The last local second of the day, midnight + 86399, still maps back to the same midnight.
    EXPECT_EQ(TrafficPeriods::start(TrafficPeriod::today, midnight + 86399, berlin), midnight);
    // The same instant in UTC still belongs to 2024-06-19.
    EXPECT_EQ(TrafficPeriods::start(TrafficPeriod::today, midnight, Calendar::utc()), midnight - 79200);
}

}  // namespace
}  // namespace tovrin
