#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "TovrinCore/values/AppIdentity.h"
#include "TovrinCore/values/Date.h"

namespace tovrin {

// The traffic of one period of a timeline: one hour as the history answers it, or one day once
// a client folds hours together. Identified by its start.
struct TrafficBucket {
    Date start = 0;  // a whole hour (a multiple of 3600 s since 1970), or the start of a day
    uint64_t bytesIn = 0;
    uint64_t bytesOut = 0;
    uint64_t flows = 0;
    uint64_t blockedFlows = 0;
    // The app that moved the most bytes. None when no app moved a byte, and also when traffic
    // without an identified app was the largest; then `topAppBytes` still holds its bytes.
    std::optional<AppIdentity> topApp;
    uint64_t topAppBytes = 0;

    TrafficBucket() = default;
    // An empty period: every count 0, no top app.
    explicit TrafficBucket(Date start) : start(start) {}

    Date id() const { return start; }
    // Bytes both ways; stops at the largest count rather than wrapping.
    uint64_t totalBytes() const;

    // An object keyed by the field names, written in field order; "topApp" is left out when absent.
    // Writing raises EncodingError for a start that is not finite. Reading takes the keys in any
    // order, requires every other key, ignores unknown keys and raises DecodingError for a value
    // that does not fit.
    nlohmann::ordered_json toJSON() const;
    static TrafficBucket fromJSON(const nlohmann::json& json);

    friend bool operator==(const TrafficBucket&, const TrafficBucket&) = default;
};

}  // namespace tovrin
