#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "TovrinCore/traffic/TrafficBucket.h"
#include "TovrinCore/values/Date.h"

namespace tovrin {

// A client's hourly timeline of a moving window (say the last two days), kept up to date by asking
// the history only for the hours that can still grow instead of the whole window.
//
// The loop: from = fetchStart(windowStart, epoch); ask the timeline since `from`;
// apply(answer, from, windowStart, epoch, now); show buckets().
class TrafficTimelineCache {
  public:
    // The held timeline, in the order it was built: sorted by start while every answer is sorted
    // and starts at or after the hour of its `from`, as the history's answers do.
    const std::vector<TrafficBucket>& buckets() const { return buckets_; }

    // The date to ask the timeline from: the window's start, unless the cache holds the window
    // under the same history epoch; then only from the hour before the hour of the last fetch (the
    // two hours whose totals may have grown since), but never from before the window.
    Date fetchStart(Date since, std::optional<uint64_t> epoch) const;

    // Merges an answer asked for since `from`. An answer from the window's start (or earlier)
    // replaces the timeline; a later one replaces the held hours from the hour of `from` on, and the
    // hours before the window's start are dropped.
    void apply(std::vector<TrafficBucket> answer, Date from, Date start, std::optional<uint64_t> epoch, Date now);

  private:
    std::vector<TrafficBucket> buckets_;
    std::optional<uint64_t> epoch_;  // the history's epoch of the last answer; compared for equality only
    std::optional<Date> start_;      // the window start of the last answer
    std::optional<Date> fetched_;    // when the last answer was applied
};

}  // namespace tovrin
