#pragma once

#include <atomic>
#include <cstdint>

#include "TovrinCore/values/Date.h"

namespace tovrin {

// The three clocks the filter reads: the wall clock (dates of rules, records and pauses), the
// uptime (the DNS cache's clock: seconds since boot, not counting suspension, immune to changes
// of the wall clock) and the continuous clock (seconds since boot including suspension, which
// the periodic work sleeps on).
//
// The flow path reads the clock for every decision, so reading is not virtual: a clock reads the
// system unless it was made by the test double ManualClock, which it then reads instead.
class Clock {
  public:
    // The system's clocks: CLOCK_REALTIME, CLOCK_MONOTONIC and CLOCK_BOOTTIME.
    static const Clock& system();

    Clock(const Clock&) = delete;
    Clock& operator=(const Clock&) = delete;

    Date now() const noexcept { return manual_ ? manual_->now.load() : systemNow(); }
    double uptime() const noexcept { return manual_ ? manual_->uptime.load() : systemUptime(); }
    double continuous() const noexcept { return manual_ ? manual_->continuous.load() : systemContinuous(); }
    // The uptime in whole seconds, truncated: the DNS cache's clock for recording and looking up.
    uint64_t uptimeSeconds() const noexcept { return wholeSeconds(uptime()); }
    // Seconds truncated to a whole count; a reading that is not a finite count (NaN, infinite,
    // negative or beyond 2^64) never reaches the conversion: it gives 0, or the largest count.
    static uint64_t wholeSeconds(double seconds) noexcept {
        if (!(seconds > 0)) return 0;
        if (seconds >= 18446744073709551616.0) return UINT64_MAX;
        return static_cast<uint64_t>(seconds);
    }

    // What a ManualClock reads instead of the system.
    struct ManualReadings {
        std::atomic<Date> now;
        std::atomic<double> uptime;
        std::atomic<double> continuous;
    };

  protected:
    explicit Clock(const ManualReadings* manual) : manual_(manual) {}

  private:
    static Date systemNow() noexcept;
    static double systemUptime() noexcept;
    static double systemContinuous() noexcept;

    const ManualReadings* manual_;
};

}  // namespace tovrin
