/*
 * Reads the system clocks behind Clock, each as seconds in a double; the wall clock becomes a Date
 * from Unix seconds.
 */
#include "TovrinPlatform/system/Clock.h"

#include <time.h>

namespace tovrin {

namespace {

double read(clockid_t clock) noexcept {
    timespec time{};
    clock_gettime(clock, &time);
    // 2 s and 500000000 ns read as 2.5.
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

}  // namespace

const Clock& Clock::system() {
    static const Clock clock(nullptr);
    return clock;
}

Date Clock::systemNow() noexcept { return ReferenceDate::fromUnix(read(CLOCK_REALTIME)); }
double Clock::systemUptime() noexcept { return read(CLOCK_MONOTONIC); }
double Clock::systemContinuous() noexcept { return read(CLOCK_BOOTTIME); }

}  // namespace tovrin
