#include "TovrinCore/traffic/DomainTraffic.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <functional>

#include "TovrinCore/traffic/OverflowHost.h"
#include "TovrinCore/traffic/TrafficCounts.h"
#include "TovrinCore/traffic/TrafficViewOrder.h"
#include "TovrinCore/values/RegistrableDomain.h"
#include "TovrinCore/values/SipHasher.h"

namespace tovrin {

namespace {

// Addresses are never merged by parts of their text, and the overflow host is no name to cut.
std::string groupKey(const HostTraffic& host) {
    if (host.hostIsAddress || host.host == OverflowHost::text) return host.host;
    return RegistrableDomain::of(host.host);
}

}  // namespace

Date DomainTraffic::firstSeen() const {
    if (hosts.empty()) return ReferenceDate::distantPast;
    Date earliest = hosts.front().firstSeen;
    for (const auto& host : hosts) earliest = std::min(earliest, host.firstSeen);
    return earliest;
}

Date DomainTraffic::lastSeen() const {
    if (hosts.empty()) return ReferenceDate::distantPast;
    Date latest = hosts.front().lastSeen;
    for (const auto& host : hosts) latest = std::max(latest, host.lastSeen);
    return latest;
}

std::vector<DomainTraffic> DomainTraffic::grouped(std::span<const HostTraffic> hosts) {
    std::vector<DomainTraffic> groups;
    absl::flat_hash_map<std::string, size_t, KeyedHash, std::equal_to<>> indexOfKey;
    for (const auto& host : hosts) {
        auto [entry, isNew] = indexOfKey.try_emplace(groupKey(host), groups.size());
        if (isNew) {
            groups.push_back(DomainTraffic(entry->first));
            groups.back().isAddress = true;
        }
        DomainTraffic& group = groups[entry->second];
        group.isAddress = group.isAddress && host.hostIsAddress;
        TrafficCounts::add(group, host);
        group.hosts.push_back(host);
    }
    for (auto& group : groups) std::stable_sort(group.hosts.begin(), group.hosts.end(), HostTraffic::before);
    // Distinct keys can still be equal as text when they are canonically equivalent: those keep the
    // order in which they first appeared.
    std::stable_sort(groups.begin(), groups.end(), [](const DomainTraffic& a, const DomainTraffic& b) {
        return TrafficViewOrder::before(a, b, [](const DomainTraffic& line) -> const std::string& { return line.domain; });
    });
    return groups;
}

}  // namespace tovrin
