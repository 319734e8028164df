/*
 * Keeps the wall, uptime and continuous readings in atomics that the Clock base reads, with
 * continuous starting equal to uptime.
 */
#include "TovrinPlatform/testing/ManualClock.h"

namespace tovrin {

ManualClock::ManualClock(Date now, double uptime) : detail::ManualClockReadings{}, Clock(&readings) {
    readings.now.store(now);
    readings.uptime.store(uptime);
    readings.continuous.store(uptime);
}

void ManualClock::advance(double seconds) {
    readings.now.store(readings.now.load() + seconds);
    readings.uptime.store(readings.uptime.load() + seconds);
    readings.continuous.store(readings.continuous.load() + seconds);
}

// Leaves uptime and continuous alone, so intervals measured on them ignore a wall-clock jump.
void ManualClock::setNow(Date now) { readings.now.store(now); }

}  // namespace tovrin
