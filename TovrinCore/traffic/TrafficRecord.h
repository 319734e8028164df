#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "TovrinCore/traffic/BlockCause.h"
#include "TovrinCore/values/AppIdentity.h"
#include "TovrinCore/values/Date.h"

namespace tovrin {

// The counters of one app talking to one host over a stretch of time: one hour while the
// aggregator collects, many hours once a query sums them. Owner and hour belong to the keys of
// whoever holds the record, not to the record.
struct TrafficRecord {
    std::optional<AppIdentity> app;  // none for flows whose app was not identified
    std::string host;                // a domain, an address text, "?", or the overflow host
    bool hostIsAddress = false;
    uint64_t bytesIn = 0;
    uint64_t bytesOut = 0;
    uint64_t flows = 0;         // flows decided
    uint64_t blockedFlows = 0;  // of those, the blocked ones
    Date firstSeen = 0;
    Date lastSeen = 0;
    std::optional<BlockCause> lastBlockCause;  // the cause of the latest counted block that had one

    TrafficRecord() = default;
    // A record opened by its first event: no counts yet, first and last seen at the event.
    TrafficRecord(std::optional<AppIdentity> app, std::string host, bool hostIsAddress, Date at)
        : app(std::move(app)), host(std::move(host)), hostIsAddress(hostIsAddress), firstSeen(at), lastSeen(at) {}

    // Bytes both ways; stops at the largest count rather than wrapping.
    uint64_t totalBytes() const;

    // An object keyed by the field names, written in field order; "app" and "lastBlockCause" are
    // left out when absent. Writing raises EncodingError for a date that is not finite. Reading
    // takes the keys in any order, requires every other key and raises DecodingError for a
    // negative or fractional counter or a cause outside 1 to 5.
    nlohmann::ordered_json toJSON() const;
    static TrafficRecord fromJSON(const nlohmann::json& json);

    friend bool operator==(const TrafficRecord&, const TrafficRecord&) = default;
};

}  // namespace tovrin
