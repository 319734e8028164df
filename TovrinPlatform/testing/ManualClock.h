#pragma once

#include "TovrinPlatform/system/Clock.h"

namespace tovrin {

namespace detail {
// Holds the readings so that they exist before the Clock base that points at them.
struct ManualClockReadings {
    Clock::ManualReadings readings;
};
}  // namespace detail

// A clock for tests that moves only when told. advance moves all three clocks together; setNow
// changes the wall clock alone, as a user or a time server would.
class ManualClock : private detail::ManualClockReadings, public Clock {
  public:
    explicit ManualClock(Date now = 700000000.0, double uptime = 5000.0);

    void advance(double seconds);
    void setNow(Date now);
};

}  // namespace tovrin
