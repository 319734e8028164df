#include "TovrinCore/traffic/TrafficHour.h"

#include <cmath>

namespace tovrin {

int64_t TrafficHour::ofUnixSeconds(double seconds) {
    // 2^63 as a double; the floor of a double is exact, so the comparisons decide the range exactly.
    constexpr double limit = 9223372036854775808.0;
    const double whole = std::floor(seconds);
    if (std::isnan(whole) || whole < -limit) return noLimit;
    if (whole >= limit) return afterEverything;
    return static_cast<int64_t>(whole) / secondsPerHour * secondsPerHour;
}

}  // namespace tovrin
