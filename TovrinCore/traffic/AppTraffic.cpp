#include "TovrinCore/traffic/AppTraffic.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>

#include "TovrinCore/traffic/TrafficCounts.h"
#include "TovrinCore/traffic/TrafficViewOrder.h"
#include "TovrinCore/values/SipHasher.h"

namespace tovrin {

namespace {

// Apps are looked up through the records' own optional identities, which outlive the grouping, so
// that no identity is copied per record. The absent app is a key of its own.
using AppKey = const std::optional<AppIdentity>*;

struct AppKeyHash {
    size_t operator()(AppKey app) const noexcept {
        SipHasher hasher;
        hasher.add(static_cast<uint8_t>(app->has_value()));
        if (*app) hashAppend(hasher, **app);
        return static_cast<size_t>(hasher.finish());
    }
};

struct AppKeyEqual {
    bool operator()(AppKey a, AppKey b) const { return *a == *b; }
};

// One app's hosts while the records are read, in the order of their first record; host texts are
// looked up as the records carry them.
struct AppHosts {
    AppKey app;
    std::vector<HostTraffic> hosts;
    absl::flat_hash_map<std::string_view, size_t, KeyedHash> indexOfHost;
};

void count(HostTraffic& host, const TrafficRecord& record) {
    TrafficCounts::add(host, record);
    if (record.firstSeen < host.firstSeen) host.firstSeen = record.firstSeen;
    if (record.lastSeen >= host.lastSeen) host.lastSeen = record.lastSeen;
    if (record.lastBlockCause) host.lastBlockCause = record.lastBlockCause;
}

}  // namespace

std::string AppTraffic::id() const {
    return app ? app->storageKey() : std::string(unknownID);
}

std::vector<AppTraffic> AppTraffic::grouped(std::span<const TrafficRecord> records) {
    std::vector<AppHosts> apps;
    absl::flat_hash_map<AppKey, size_t, AppKeyHash, AppKeyEqual> indexOfApp;
    for (const auto& record : records) {
        const auto [appEntry, newApp] = indexOfApp.try_emplace(&record.app, apps.size());
        if (newApp) apps.push_back(AppHosts{&record.app, {}, {}});
        AppHosts& app = apps[appEntry->second];

        const auto [hostEntry, newHost] = app.indexOfHost.try_emplace(record.host, app.hosts.size());
        if (newHost)
            app.hosts.push_back(HostTraffic(record.host, record.hostIsAddress, record.firstSeen, record.lastSeen));
        count(app.hosts[hostEntry->second], record);
    }

    std::vector<AppTraffic> result;
    result.reserve(apps.size());
    for (auto& hosts : apps) {
        AppTraffic traffic(*hosts.app);
        std::stable_sort(hosts.hosts.begin(), hosts.hosts.end(), HostTraffic::before);
        traffic.firstSeen = hosts.hosts.front().firstSeen;
        traffic.lastSeen = hosts.hosts.front().lastSeen;
        for (const auto& host : hosts.hosts) {
            TrafficCounts::add(traffic, host);
            traffic.firstSeen = std::min(traffic.firstSeen, host.firstSeen);
            traffic.lastSeen = std::max(traffic.lastSeen, host.lastSeen);
        }
        traffic.hosts = std::move(hosts.hosts);
        result.push_back(std::move(traffic));
    }
    std::stable_sort(result.begin(), result.end(), [](const AppTraffic& a, const AppTraffic& b) {
        return TrafficViewOrder::before(a, b, [](const AppTraffic& line) { return line.id(); });
    });
    return result;
}

}  // namespace tovrin
