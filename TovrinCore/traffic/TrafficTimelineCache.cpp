/*
 * Keeps an hourly traffic timeline fresh by asking only for recent hours. fetchStart picks how far
 * back to ask, and apply merges the answer. apply also records the window start, epoch and fetch
 * time that the next fetchStart compares against.
 */
#include "TovrinCore/traffic/TrafficTimelineCache.h"

#include <cmath>

namespace tovrin {

namespace {

constexpr double secondsPerHour = 3600;

// The start of the hour of a date, as seconds since 1970.
double hourFloor(Date date) {
    return std::floor(ReferenceDate::toUnix(date) / secondsPerHour) * secondsPerHour;
}

}  // namespace

Date TrafficTimelineCache::fetchStart(Date since, std::optional<uint64_t> epoch) const {
    // A missing or changed epoch means the held buckets may not match the history, so the whole
    // window is asked for again.
    if (!epoch || !epoch_ || *epoch != *epoch_) return since;
    if (!start_ || !fetched_) return since;
    if (hourFloor(since) < hourFloor(*start_)) return since;  // the window reaches further back than held
    // Example: last fetch at 10:20 floors to 10:00, minus an hour gives 09:00, so 09:00 and 10:00
    // are fetched again. A window starting at 09:30 lifts this to 09:30.
    const Date candidate = ReferenceDate::fromUnix(hourFloor(*fetched_) - secondsPerHour);
    return candidate >= since ? candidate : since;
}

void TrafficTimelineCache::apply(std::vector<TrafficBucket> answer, Date from, Date start,
                                 std::optional<uint64_t> epoch, Date now) {
    if (from <= start) {
        buckets_ = std::move(answer);
    } else {
        const double fromHour = hourFloor(from);
        const double startHour = hourFloor(start);
        std::erase_if(buckets_, [&](const TrafficBucket& bucket) {
            const double bucketStart = ReferenceDate::toUnix(bucket.start);
            // Buckets from the hour of `from` on are replaced by the answer; those before the
            // window start's hour have slid out of the window.
            return bucketStart >= fromHour || bucketStart < startHour;
        });
        buckets_.insert(buckets_.end(), std::make_move_iterator(answer.begin()), std::make_move_iterator(answer.end()));
    }
    start_ = start;
    epoch_ = epoch;
    fetched_ = now;
}

}  // namespace tovrin
