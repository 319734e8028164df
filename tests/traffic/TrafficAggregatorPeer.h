#pragma once

// Reads the aggregator's private state for tests: the change-feed position, the pending records
// as the rows a flush would write, the sizes of the tables that bound its memory, and its database
// connection for injecting failures.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "TovrinCore/traffic/TrafficAggregator.h"

namespace tovrin::test {

class TrafficAggregatorPeer {
  public:
    struct Sizes {
        size_t pending, open, noted, pendingNotes, changed, apps;
    };

    static uint64_t epoch(const TrafficAggregator& aggregator) { return aggregator.epoch_; }
    static uint64_t sequence(const TrafficAggregator& aggregator) { return aggregator.sequence_; }
    static Sizes sizes(const TrafficAggregator& aggregator) {
        return {aggregator.pending_.size(), aggregator.open_.size(),         aggregator.noted_.size(),
                aggregator.pendingNotes_.size(), aggregator.changed_.size(), aggregator.apps_.size()};
    }

    // The pending records with their owner and hour, in a fixed order.
    static std::vector<TrafficStore::Row> pending(const TrafficAggregator& aggregator) {
        std::vector<TrafficStore::Row> rows;
        for (const auto& [key, tally] : aggregator.pending_)
            rows.push_back({key.owner, key.hour, TrafficAggregator::record(key, tally)});
        std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return order(a) < order(b); });
        return rows;
    }

    // The changed pairs of the epoch as (owner, app storage key, host) with their sequence.
    static std::vector<std::tuple<uint32_t, std::string, std::string, uint64_t>> changed(
        const TrafficAggregator& aggregator) {
        std::vector<std::tuple<uint32_t, std::string, std::string, uint64_t>> pairs;
        for (const auto& [pair, sequence] : aggregator.changed_)
            pairs.emplace_back(pair.owner, pair.app ? pair.app->storageKey() : "", *pair.host, sequence);
        std::sort(pairs.begin(), pairs.end());
        return pairs;
    }

    // Versions of the identity notes waiting to be written, as "storage key|version".
    static std::vector<std::string> pendingNotes(const TrafficAggregator& aggregator) {
        std::vector<std::string> notes;
        for (const auto& note : aggregator.pendingNotes_)
            notes.push_back(note.app->storageKey() + "|" + note.version.value_or("<none>"));
        return notes;
    }

    // Lowers the identity limits, so that a test reaches them with a few sightings.
    static void limitIdentities(TrafficAggregator& aggregator, size_t noted, size_t pendingNotes) {
        aggregator.notedLimit_ = noted;
        aggregator.pendingNotesLimit_ = pendingNotes;
    }

    // Lowers the rows one flush prunes, so that a test reaches it with a few rows.
    static void limitPrunedRows(TrafficAggregator& aggregator, int64_t rows) { aggregator.prunedRowsLimit_ = rows; }

    static TrafficStore& store(TrafficAggregator& aggregator) { return *aggregator.store_; }
    static bool queriesReadStore(const TrafficAggregator& aggregator) { return aggregator.readableStore() != nullptr; }

  private:
    static auto order(const TrafficStore::Row& row) {
        return std::tuple(row.owner, row.record.app ? row.record.app->storageKey() : "", row.record.host, row.hour);
    }
};

}  // namespace tovrin::test
