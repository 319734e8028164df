/*
 * Gives the current wall-clock time as seconds since the reference date.
 */
#include "TovrinCore/values/Date.h"

#include <chrono>

namespace tovrin {

Date ReferenceDate::now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // Fractional seconds keep sub-second precision before the Unix offset is subtracted.
    return fromUnix(std::chrono::duration<double>(since).count());
}

}  // namespace tovrin
