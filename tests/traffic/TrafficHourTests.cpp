#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "TovrinCore/traffic/TrafficHour.h"

namespace tovrin {
namespace {

TEST(TrafficHour, OfEveryDouble) {
    constexpr double infinity = std::numeric_limits<double>::infinity();
    constexpr int64_t low = TrafficHour::noLimit;
    constexpr int64_t high = TrafficHour::afterEverything;
    const struct {
        double unixSeconds;
        int64_t hour;
    } cases[] = {
        {0, 0},
        {3599.999, 0},
        {3600, 3600},
        {1718884799.5, 1718881200},
        {1718884800, 1718884800},
        // Before 1970 the division truncates toward zero, as the stored hours always have.
        {-1, 0},
        {-3600, -3600},
        {-3601, -3600},
        {-7199.5, -7200},
        {std::nan(""), low},
        {-infinity, low},
        {infinity, high},
        {-1e300, low},
        {1e300, high},
        // The edges of the signed 64-bit range: -2^63 still has an hour, 2^63 does not.
        {-9223372036854775808.0, -9223372036854774000},
        {std::nextafter(-9223372036854775808.0, -infinity), low},
        {9223372036854775808.0, high},
        {std::nextafter(9223372036854775808.0, 0.0), 9223372036854774784 / 3600 * 3600},
    };
    for (const auto& c : cases) EXPECT_EQ(TrafficHour::ofUnixSeconds(c.unixSeconds), c.hour) << c.unixSeconds;

    // Neither stand-in is the hour of any date.
    EXPECT_NE(low % 3600, 0);
    EXPECT_NE(high % 3600, 0);
}

TEST(TrafficHour, OfADateCountsFrom1970) {
    EXPECT_EQ(TrafficHour::of(0), 978307200);  // 2001-01-01 00:00 UTC
    EXPECT_EQ(TrafficHour::of(-978307200.5), 0);  // half a second before 1970
    EXPECT_EQ(TrafficHour::of(740003599.5), (740003599 + 978307200) / 3600 * 3600);
    EXPECT_EQ(TrafficHour::of(std::nan("")), TrafficHour::noLimit);
}

}  // namespace
}  // namespace tovrin
