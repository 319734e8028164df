/*
 * Marks spike hours and folds hours into days. spikes collects the non-zero hourly totals, finds
 * their median by partial sort and marks every bucket reaching the larger of five times it and the
 * floor. daily merges hours into one bucket per calendar day in an ordered map, so days come out
 * sorted by start.
 */
#include "TovrinCore/traffic/TrafficTimeline.h"

#include <algorithm>
#include <limits>
#include <map>

#include "TovrinCore/traffic/TrafficCounts.h"

namespace tovrin {

TrafficTimeline::Starts TrafficTimeline::spikes(const std::vector<TrafficBucket>& buckets) {
    std::vector<uint64_t> history;
    history.reserve(buckets.size());
    for (const TrafficBucket& bucket : buckets) {
        // An hour without a byte is no history: it neither counts nor moves the median.
        if (const uint64_t total = bucket.totalBytes(); total != 0) history.push_back(total);
    }
    if (history.size() < static_cast<size_t>(minimumHistory)) return {};

    // For 12 or 13 values the middle is index 6, the upper middle for an even count.
    const auto middle = history.begin() + static_cast<std::ptrdiff_t>(history.size() / 2);
    std::nth_element(history.begin(), middle, history.end());
    uint64_t threshold = 0;
    // A huge median would wrap when multiplied; saturating keeps the threshold above any real
    // hour.
    if (__builtin_mul_overflow(*middle, spikeFactor, &threshold)) threshold = std::numeric_limits<uint64_t>::max();
    // A median of 1 MiB gives 5 MiB, which the floor raises to 20 MiB.
    threshold = std::max(threshold, spikeFloor);

    Starts starts;
    for (const TrafficBucket& bucket : buckets) {
        if (bucket.totalBytes() >= threshold) starts.insert(bucket.start);
    }
    return starts;
}

std::vector<TrafficBucket> TrafficTimeline::daily(const std::vector<TrafficBucket>& buckets, const Calendar& calendar) {
    std::map<Date, TrafficBucket, StartOrder> days;
    for (const TrafficBucket& hour : buckets) {
        const Date start = calendar.startOfDay(hour.start);
        // Only a day's first hour creates its bucket; later hours of that day add into it.
        TrafficBucket& day = days.try_emplace(start, TrafficBucket(start)).first->second;
        TrafficCounts::add(day, hour);
        // Strict comparison keeps the first hour on a tie.
        if (day.topAppBytes < hour.topAppBytes) {
            day.topApp = hour.topApp;
            day.topAppBytes = hour.topAppBytes;
        }
    }
    std::vector<TrafficBucket> result;
    result.reserve(days.size());
    for (auto& [start, day] : days) result.push_back(std::move(day));
    return result;
}

}  // namespace tovrin
