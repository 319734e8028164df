#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "TovrinCore/traffic/HostTraffic.h"
#include "TovrinCore/values/Date.h"

namespace tovrin {

// The hosts of one site gathered under one key, normally their registrable domain, with the
// site's totals. Only grouping hosts makes one (grouped); callers may change the fields of what
// they got.
struct DomainTraffic {
    std::string domain;  // a registrable domain, an address text, or the overflow host
    bool isAddress = false;          // every host of the group is an address
    std::vector<HostTraffic> hosts;  // in the host order
    uint64_t bytesIn = 0;            // the sums over `hosts`
    uint64_t bytesOut = 0;
    uint64_t flows = 0;
    uint64_t blockedFlows = 0;

    const std::string& id() const { return domain; }
    // The earliest and latest sighting of the hosts; the distant past when there are none.
    Date firstSeen() const;
    Date lastSeen() const;
    // Bytes both ways; stops at the largest count rather than wrapping.
    uint64_t totalBytes() const { return Saturating::add(bytesIn, bytesOut); }
    // The site was reached only under its own name, or the group is a lone address or overflow host.
    bool isSingleHost() const { return hosts.size() == 1 && hosts.front().host == domain; }

    // One group per key, biggest first (more bytes, then more flows, then the key text). An
    // address is a group of its own and so is the overflow host; every other host goes under its
    // registrable domain. Hosts equal in the host order keep their input order.
    static std::vector<DomainTraffic> grouped(std::span<const HostTraffic> hosts);

    friend bool operator==(const DomainTraffic&, const DomainTraffic&) = default;

  private:
    explicit DomainTraffic(std::string domain) : domain(std::move(domain)) {}
};

}  // namespace tovrin
