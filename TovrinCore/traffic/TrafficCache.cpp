/*
 * Keeps the client's merged records keyed by pair and folds each feed answer into them.
 */
#include "TovrinCore/traffic/TrafficCache.h"

namespace tovrin {

std::vector<TrafficRecord> TrafficCache::records() const {
    std::vector<TrafficRecord> records;
    records.reserve(totals_.size());
    for (const auto& [pair, record] : totals_) records.push_back(record);
    return records;
}

void TrafficCache::apply(const TrafficChanges& changes) {
    // Clearing first lets a full answer drop pairs it no longer names.
    if (changes.isFull) totals_.clear();
    for (const TrafficRecord& record : changes.records) totals_.insert_or_assign(Pair{record.app, record.host}, record);
    token_ = changes.token;
}

}  // namespace tovrin
