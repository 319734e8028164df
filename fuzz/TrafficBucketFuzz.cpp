// Timeline answers reach the companion app as JSON. A bucket that reads must write back to JSON
// that reads as the same bucket. An array of buckets is a timeline: its spikes and its days must
// hold whatever the buckets say, dates without an hour and counters at their limits included.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "TovrinCore/traffic/TrafficBucket.h"
#include "TovrinCore/traffic/TrafficTimeline.h"
#include "TovrinCore/values/DecodingError.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// Spikes are buckets of the timeline that reach the floor; days are sorted, no more than the
// buckets, and together hold every flow (unless a sum stopped at the largest count).
void checkTimeline(const std::vector<tovrin::TrafficBucket>& buckets, const tovrin::Calendar& calendar) {
    using tovrin::TrafficTimeline;
    for (double start : TrafficTimeline::spikes(buckets)) {
        bool found = false;
        for (const auto& bucket : buckets) {
            const bool same = bucket.start == start || (bucket.start != bucket.start && start != start);
            found = found || (same && bucket.totalBytes() >= TrafficTimeline::spikeFloor);
        }
        check(found);
    }
    const auto days = TrafficTimeline::daily(buckets, calendar);
    check(days.size() <= buckets.size());
    uint64_t flows = 0;
    bool saturated = false;
    for (const auto& bucket : buckets) saturated |= __builtin_add_overflow(flows, bucket.flows, &flows);
    uint64_t dayFlows = 0;
    for (size_t i = 0; i < days.size(); ++i) {
        dayFlows += days[i].flows;
        if (i > 0) check(TrafficTimeline::StartOrder()(days[i - 1].start, days[i].start));
    }
    check(saturated || dayFlows == flows);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto document = nlohmann::json::parse(bytes, nullptr, false);
    if (document.is_discarded()) return 0;
    try {
        const auto bucket = tovrin::TrafficBucket::fromJSON(document);
        const auto again = tovrin::TrafficBucket::fromJSON(nlohmann::json::parse(bucket.toJSON().dump()));
        if (!(again == bucket)) std::abort();
    } catch (const tovrin::DecodingError&) {
    }
    if (document.is_array()) {
        std::vector<tovrin::TrafficBucket> buckets;
        for (const auto& element : document) {
            try {
                buckets.push_back(tovrin::TrafficBucket::fromJSON(element));
            } catch (const tovrin::DecodingError&) {
            }
        }
        static const auto berlin = tovrin::Calendar::inZone("Europe/Berlin");
        checkTimeline(buckets, tovrin::Calendar::utc());
        if (berlin) checkTimeline(buckets, *berlin);
    }
    return 0;
}
