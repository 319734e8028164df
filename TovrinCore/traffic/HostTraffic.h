#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "TovrinCore/traffic/BlockCause.h"
#include "TovrinCore/values/Date.h"
#include "TovrinCore/values/Saturating.h"

namespace tovrin {

// One host's share of one app's traffic, identified by its host text. Only grouping records makes
// one (AppTraffic::grouped); callers may change the fields of what they got.
struct HostTraffic {
    std::string host;  // exactly as the records carry it: a name, an address text, or the overflow host
    bool hostIsAddress = false;
    uint64_t bytesIn = 0;
    uint64_t bytesOut = 0;
    uint64_t flows = 0;
    uint64_t blockedFlows = 0;
    Date firstSeen = 0;
    Date lastSeen = 0;
    std::optional<BlockCause> lastBlockCause;  // of the last record, in input order, that had one

    const std::string& id() const { return host; }
    // Bytes both ways; stops at the largest count rather than wrapping.
    uint64_t totalBytes() const { return Saturating::add(bytesIn, bytesOut); }

    // The order of hosts in a view: more bytes first, then more flows, then the host text.
    static bool before(const HostTraffic& a, const HostTraffic& b);

    friend bool operator==(const HostTraffic&, const HostTraffic&) = default;

  private:
    friend struct AppTraffic;
    HostTraffic(std::string host, bool hostIsAddress, Date firstSeen, Date lastSeen)
        : host(std::move(host)), hostIsAddress(hostIsAddress), firstSeen(firstSeen), lastSeen(lastSeen) {}
};

}  // namespace tovrin
