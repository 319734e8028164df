/*
 * Checks InternetDateTime, which writes and reads timestamps in the form YYYY-MM-DDTHH:MM:SS with
 * an optional fraction and a Z or ±HH:MM offset. Writing floors to whole seconds in UTC and
 * produces nothing outside years 0001 to 9999. Reading accepts a fraction, an offset and either
 * letter case. It refuses any instant that could not be written again, so parse returns only what
 * format can give back.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "TovrinCore/values/InternetDateTime.h"

namespace tovrin {
namespace {

// Seconds since 2001-01-01 of known instants, taken from Python's datetime.
struct Known {
    const char* text;
    Date date;
};
// The instants cover a leap day, the non-leap century 1900, one second before the Unix epoch, the
// first second past signed 32-bit Unix time, and both ends of the four-digit years.
const std::vector<Known> known = {
    {"2001-01-01T00:00:00Z", 0},
    {"2024-02-29T12:34:56Z", 730902896},
    {"2000-02-29T00:00:00Z", -26524800},
    {"1900-03-01T00:00:00Z", -3182198400},
    {"1969-12-31T23:59:59Z", -978307201},
    {"2038-01-19T03:14:08Z", 1169176448},
    {"0001-01-01T00:00:00Z", -63113904000},
    {"9999-12-31T23:59:59Z", 252423993599},
};

// Each known instant must round-trip in both directions.
TEST(InternetDateTime, WritesAndReadsKnownInstants) {
    for (const auto& [text, date] : known) {
        SCOPED_TRACE(text);
        EXPECT_EQ(InternetDateTime::format(date), text);
        EXPECT_EQ(InternetDateTime::parse(text), date);
    }
}

// Rounding is a floor, not a cut toward zero: -0.25 falls into the previous second.
TEST(InternetDateTime, WritingDropsSubSecondsRoundingDown) {
    EXPECT_EQ(InternetDateTime::format(0.999), "2001-01-01T00:00:00Z");
    EXPECT_EQ(InternetDateTime::format(-0.25), "2000-12-31T23:59:59Z");
    // A fraction past the last writable second still writes that second.
    EXPECT_EQ(InternetDateTime::format(InternetDateTime::latestWritable + 0.5), "9999-12-31T23:59:59Z");
}

// Half a second before the earliest writable instant floors into year 0, so format returns
// nothing; infinities and NaN are refused as well.
TEST(InternetDateTime, WritesNothingOutsideFourDigitYears) {
    for (Date date : {InternetDateTime::earliestWritable - 0.5, InternetDateTime::latestWritable + 1, -1e300,
                      1e300, std::numeric_limits<double>::infinity(),
                      -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        SCOPED_TRACE(date);
        EXPECT_EQ(InternetDateTime::format(date), std::nullopt);
    }
}

// The offset is subtracted to reach UTC: 08:00+02:30 and 23:30-06:00 on the day before both give
// 05:30Z. "-00:00" reads as UTC.
TEST(InternetDateTime, ReadsFractionsOffsetsAndEitherCase) {
    const std::vector<Known> cases = {
        {"2001-01-01T00:00:00.5Z", 0.5},
        {"2001-01-01T00:00:00.000001Z", 0.000001},
        {"2021-06-15T08:00:00+02:30", 645427800},
        {"2021-06-15T05:30:00-00:00", 645427800},
        {"2021-06-14T23:30:00-06:00", 645427800},
        {"2001-01-01t00:00:00z", 0},
        // Offsets and fractions up to the edges of the four-digit years.
        {"0001-01-01T01:00:00+01:00", -63113904000},
        {"9999-12-31T22:59:59.75-01:00", 252423993599.75},
    };
    for (const auto& [text, date] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(InternetDateTime::parse(text), date);
    }
}

// Refused texts include impossible calendar dates (April 31, and February 29 in 2001 and 1900),
// hour 24, second 60, an empty or comma fraction, an offset without its colon or out of range, and
// any surrounding space.
TEST(InternetDateTime, RefusesAnythingElse) {
    for (const char* text : {
             "",
             "2001-01-01",
             "2001-01-01T00:00:00",
             "2001-01-01 00:00:00Z",
             "2001-01-01T00:00Z",
             "01-01-01T00:00:00Z",
             "+2001-01-01T00:00:00Z",
             "12001-01-01T00:00:00Z",
             "2001-1-01T00:00:00Z",
             "2001-13-01T00:00:00Z",
             "2001-00-01T00:00:00Z",
             "2001-01-00T00:00:00Z",
             "2001-04-31T00:00:00Z",
             "2001-02-29T00:00:00Z",
             "1900-02-29T00:00:00Z",
             "2001-01-01T24:00:00Z",
             "2001-01-01T00:60:00Z",
             "2001-01-01T00:00:60Z",
             "2001-01-01T00:00:00.Z",
             "2001-01-01T00:00:00,5Z",
             "2001-01-01T00:00:00+0100",
             "2001-01-01T00:00:00+01",
             "2001-01-01T00:00:00+24:00",
             "2001-01-01T00:00:00+01:60",
             "2001-01-01T00:00:00ZZ",
             "2001-01-01T00:00:00Z ",
             " 2001-01-01T00:00:00Z",
             "2001-01-01T00:00:0aZ",
             "2001-01-01T00:00:00.5",
             "2001-01-01T00:00:00.-5Z",
             // Instants that have no text when written again.
             "0000-01-01T00:00:00Z",
             "0000-12-31T23:59:59.5Z",
             "0001-01-01T00:00:00+00:01",
             "9999-12-31T23:59:59-00:01",
             "9999-12-31T23:30:00-01:00",
         }) {
        // The last rows carry in-range text whose UTC instant falls outside years 0001 to 9999
        // once the offset or fraction is applied.
        SCOPED_TRACE(text);
        EXPECT_EQ(InternetDateTime::parse(text), std::nullopt);
    }
}

}  // namespace
}  // namespace tovrin
