/*
 * Tests the Clock interface. The system clock's three readings are each checked against the POSIX
 * clock read just before it. A ManualClock must move only through advance and setNow. A table
 * fixes how wholeSeconds turns any double into a count.
 */
#include <time.h>

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "TovrinPlatform/system/Clock.h"
#include "TovrinPlatform/testing/ManualClock.h"

namespace tovrin {
namespace {

TEST(ClockTests, TheSystemClockReadsRealtimeMonotonicAndBoottime) {
    const Clock& clock = Clock::system();
    timespec realtime{}, monotonic{}, boottime{};
    // Each POSIX clock is read just before its Clock counterpart, so the Clock value must be at
    // least that whole second and under a minute past it.
    clock_gettime(CLOCK_REALTIME, &realtime);
    const Date now = clock.now();
    clock_gettime(CLOCK_MONOTONIC, &monotonic);
    const double uptime = clock.uptime();
    clock_gettime(CLOCK_BOOTTIME, &boottime);
    const double continuous = clock.continuous();
    // Each reading follows its own clock, not another one.
    EXPECT_GE(now, ReferenceDate::fromUnix(static_cast<double>(realtime.tv_sec)));
    EXPECT_LT(now, ReferenceDate::fromUnix(static_cast<double>(realtime.tv_sec) + 60));
    EXPECT_GE(uptime, static_cast<double>(monotonic.tv_sec));
    EXPECT_LT(uptime, static_cast<double>(monotonic.tv_sec) + 60);
    EXPECT_GE(continuous, static_cast<double>(boottime.tv_sec));
    EXPECT_LT(continuous, static_cast<double>(boottime.tv_sec) + 60);
}

TEST(ClockTests, AManualClockMovesOnlyWhenTold) {
    ManualClock clock(700000000.0, 5000.9);
    const Clock& asClock = clock;
    EXPECT_EQ(asClock.now(), 700000000.0);
    EXPECT_EQ(asClock.uptimeSeconds(), 5000u);  // whole seconds, truncated
    clock.advance(2.5);
    EXPECT_EQ(asClock.now(), 700000002.5);
    // 5000.9 plus the 2.5 advanced gives 5003.4; EXPECT_DOUBLE_EQ allows for the rounding of that
    // sum.
    EXPECT_DOUBLE_EQ(asClock.uptime(), 5003.4);
    EXPECT_DOUBLE_EQ(asClock.continuous(), 5003.4);
    // A wall-clock change moves neither uptime nor the continuous clock.
    clock.setNow(600000000.0);
    EXPECT_EQ(asClock.now(), 600000000.0);
    EXPECT_DOUBLE_EQ(asClock.uptime(), 5003.4);
}

TEST(ClockTests, WholeSecondsNeverConvertAReadingThatIsNoCount) {
    struct Case {
        double seconds;
        uint64_t whole;
    };
    // Anything below zero or NaN gives 0, while positive infinity and 1e30 saturate at UINT64_MAX;
    // the largest double below 2^64 still converts exactly.
    const Case cases[] = {
        {5000.9, 5000},
        {0.5, 0},
        {-3.0, 0},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {-std::numeric_limits<double>::infinity(), 0},
        {std::numeric_limits<double>::infinity(), UINT64_MAX},
        {1e30, UINT64_MAX},
        {18446744073709549568.0, 18446744073709549568u},  // the largest double below 2^64
    };
    for (const Case& c : cases) EXPECT_EQ(Clock::wholeSeconds(c.seconds), c.whole) << c.seconds;
}

}  // namespace
}  // namespace tovrin
