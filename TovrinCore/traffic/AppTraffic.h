#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "TovrinCore/traffic/DomainTraffic.h"
#include "TovrinCore/traffic/HostTraffic.h"
#include "TovrinCore/traffic/TrafficRecord.h"
#include "TovrinCore/values/AppIdentity.h"
#include "TovrinCore/values/Date.h"

namespace tovrin {

// One app's traffic in a list of records: its hosts and its totals. Only grouping records makes
// one (grouped); callers may change the fields of what they got.
struct AppTraffic {
    // The id of the traffic of flows whose app was not identified.
    static constexpr std::string_view unknownID = "unknown";

    std::optional<AppIdentity> app;  // none for flows whose app was not identified
    std::vector<HostTraffic> hosts;  // one per host text, in the host order
    uint64_t bytesIn = 0;            // the sums over `hosts`
    uint64_t bytesOut = 0;
    uint64_t flows = 0;
    uint64_t blockedFlows = 0;
    Date firstSeen = 0;  // the earliest of `hosts`
    Date lastSeen = 0;   // the latest of `hosts`

    // The app's storage key, or "unknown".
    std::string id() const;
    // Bytes both ways; stops at the largest count rather than wrapping.
    uint64_t totalBytes() const { return Saturating::add(bytesIn, bytesOut); }
    // The hosts grouped by site; computed again on every call.
    std::vector<DomainTraffic> domains() const { return DomainTraffic::grouped(hosts); }

    // One value per app (the unidentified flows being one more), biggest first: more bytes, then
    // more flows, then the id text. Records of one app and host add up into one host, whose host
    // text and address flag come from the first of them. Lines equal in the order keep the order
    // in which they first appear in the records.
    static std::vector<AppTraffic> grouped(std::span<const TrafficRecord> records);

    friend bool operator==(const AppTraffic&, const AppTraffic&) = default;

  private:
    explicit AppTraffic(std::optional<AppIdentity> app) : app(std::move(app)) {}
};

}  // namespace tovrin
