#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "TovrinCore/traffic/TrafficRecord.h"

namespace tovrin {

// One answer of the change feed: either every record a viewer may see from a first hour on, or
// only the records of the pairs that changed after the position the client sent. Either way each
// record carries its pair's whole totals, never a difference.
struct TrafficChanges {
    // A client's position in the feed, sent back with its next request.
    struct Token {
        uint64_t epoch = 0;     // the history's epoch when the answer was made; never 0 for a real one
        uint64_t sequence = 0;  // the history's change count when the answer was made
        int64_t fromHour = 0;   // first hour the records cover, seconds since 1970 (the smallest value: all)

        // {"epoch", "sequence", "fromHour"} in that order, all required.
        nlohmann::ordered_json toJSON() const;
        static Token fromJSON(const nlohmann::json& json);

        friend bool operator==(const Token&, const Token&) = default;
    };

    Token token;
    bool isFull = false;  // true: `records` is the whole list; false: only the changed pairs
    std::vector<TrafficRecord> records;

    // {"token", "isFull", "records"} in that order, all required. Writing raises EncodingError for
    // a record's date that is not finite; reading raises DecodingError.
    nlohmann::ordered_json toJSON() const;
    static TrafficChanges fromJSON(const nlohmann::json& json);

    friend bool operator==(const TrafficChanges&, const TrafficChanges&) = default;
};

}  // namespace tovrin
