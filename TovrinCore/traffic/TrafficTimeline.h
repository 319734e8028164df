#pragma once

#include <cmath>
#include <cstdint>
#include <set>
#include <vector>

#include "TovrinCore/traffic/TrafficBucket.h"
#include "TovrinCore/values/Calendar.h"
#include "TovrinCore/values/Date.h"

namespace tovrin {

// What a client does with an hourly timeline: mark the hours whose traffic stands far above the
// usual level, and fold hours into calendar days. Pure functions of their arguments.
struct TrafficTimeline {
    // The least traffic of an hour that counts as a spike: 20 MiB.
    static constexpr uint64_t spikeFloor = 20 * 1024 * 1024;
    // How many times the median hour a spike must reach.
    static constexpr uint64_t spikeFactor = 5;
    // The fewest hours with traffic before any spike is told.
    static constexpr int64_t minimumHistory = 12;

    // Starts in time order. A start that is not a number (a bucket a client made up) comes after
    // every other, and all such starts are one, so that the order stays strict whatever the input.
    struct StartOrder {
        bool operator()(Date a, Date b) const { return !std::isnan(a) && (std::isnan(b) || a < b); }
    };
    using Starts = std::set<Date, StartOrder>;

    // The starts of the buckets whose bytes both ways reach the larger of five times the median
    // and 20 MiB. Only buckets with traffic make the history and the median (for an even count the
    // upper middle value); with fewer than 12 of them nothing is a spike.
    static Starts spikes(const std::vector<TrafficBucket>& buckets);

    // One bucket per day of the calendar, sorted by start: each day starts where the calendar's
    // day starts, sums its hours' counters (stopping at the largest count) and takes the top app of
    // its hour with the most top-app bytes, the first such hour on a tie. An hour without top-app
    // bytes never gives its day a top app.
    static std::vector<TrafficBucket> daily(const std::vector<TrafficBucket>& buckets, const Calendar& calendar);
};

}  // namespace tovrin
