#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TovrinCore/traffic/TrafficAggregator.h"

namespace tovrin {

// The traffic aggregator as the filter shares it: the event consumer, the flush task, the stop
// path and the control handler's requests each run one whole operation at a time, so that an
// event is applied entirely before a query or flush sees the state, and a reset never meets a
// half-written flush. A caller waits while another operation runs (a flush writes for
// milliseconds), which is why the flow path never calls it: it hands its events to the bounded
// event stream, whose one consumer applies them here.
class SerialTrafficAggregator {
  public:
    SerialTrafficAggregator(const std::optional<std::string>& databasePath, size_t maxPending, size_t maxOpenFlows)
        : aggregator_(databasePath, maxPending, maxOpenFlows) {}

    // Runs any operation of the aggregator, alone. What it returns must be a value: a reference
    // into the aggregator would outlive the turn.
    template <class Operation>
    decltype(auto) run(Operation&& operation) {
        std::lock_guard lock(mutex_);
        return std::forward<Operation>(operation)(aggregator_);
    }

    // A database that did not open at construction may open at a later flush.
    bool isPersistent() {
        return run([](TrafficAggregator& aggregator) { return aggregator.isPersistent(); });
    }
    std::string openError() {
        return run([](TrafficAggregator& aggregator) { return aggregator.openError(); });
    }
    void apply(FlowEvent event) {
        run([&](TrafficAggregator& aggregator) { aggregator.apply(std::move(event)); });
    }
    bool flush(Date now) {
        return run([&](TrafficAggregator& aggregator) { return aggregator.flush(now); });
    }
    bool reset() {
        return run([](TrafficAggregator& aggregator) { return aggregator.reset(); });
    }
    int64_t retentionDays() {
        return run([](TrafficAggregator& aggregator) { return aggregator.retentionDays(); });
    }
    void setRetentionDays(int64_t days) {
        run([&](TrafficAggregator& aggregator) { aggregator.setRetentionDays(days); });
    }
    std::vector<TrafficRecord> records(std::optional<Date> since, std::optional<uint32_t> viewer) {
        return run([&](TrafficAggregator& aggregator) { return aggregator.records(since, viewer); });
    }
    TrafficChanges changes(std::optional<Date> since, const std::optional<TrafficChanges::Token>& after,
                           std::optional<uint32_t> viewer) {
        return run([&](TrafficAggregator& aggregator) { return aggregator.changes(since, after, viewer); });
    }
    std::vector<TrafficBucket> timeline(std::optional<Date> since, std::optional<uint32_t> viewer) {
        return run([&](TrafficAggregator& aggregator) { return aggregator.timeline(since, viewer); });
    }
    std::vector<Insight> insights(Date now, std::optional<uint32_t> viewer) {
        return run([&](TrafficAggregator& aggregator) { return aggregator.insights(now, viewer); });
    }
    std::vector<ListBlock> listBlocks(int64_t after, std::optional<uint32_t> viewer) {
        return run([&](TrafficAggregator& aggregator) { return aggregator.listBlocks(after, viewer); });
    }

  private:
    std::mutex mutex_;
    TrafficAggregator aggregator_;
};

}  // namespace tovrin
