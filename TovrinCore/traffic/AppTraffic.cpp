#include "TovrinCore/traffic/AppTraffic.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>

#include "TovrinCore/traffic/TrafficCounts.h"
#include "TovrinCore/traffic/TrafficViewOrder.h"
#include "TovrinCore/values/SipHasher.h"

namespace tovrin {

namespace {

// Records are looked up by their own app and host, which outlive the grouping, so that nothing is
// copied per record and one hash per record finds its (app, host) pair. The absent app is an app
// of its own.
struct PairKey {
    const TrafficRecord* record;
};

// Presence first, so that the absent app and every present one hash apart.
void addApp(SipHasher& hasher, const std::optional<AppIdentity>& app) {
    hasher.add(static_cast<uint8_t>(app.has_value()));
    if (app) hashAppend(hasher, *app);
}

struct PairHash {
    size_t operator()(PairKey key) const noexcept {
        SipHasher hasher;
        addApp(hasher, key.record->app);
        hashAppend(hasher, key.record->host);
        return static_cast<size_t>(hasher.finish());
    }
};

struct PairEqual {
    bool operator()(PairKey a, PairKey b) const {
        return a.record->host == b.record->host && a.record->app == b.record->app;
    }
};

using AppKey = const std::optional<AppIdentity>*;

struct AppHash {
    size_t operator()(AppKey app) const noexcept {
        SipHasher hasher;
        addApp(hasher, *app);
        return static_cast<size_t>(hasher.finish());
    }
};

struct AppEqual {
    bool operator()(AppKey a, AppKey b) const { return *a == *b; }
};

struct AppHosts {
    AppKey app;
    std::vector<HostTraffic> hosts;
};

// Where a pair's host is: its app's number and its place among that app's hosts.
struct HostSlot {
    uint32_t app = 0;
    uint32_t host = 0;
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
    // Each app's hosts in the order of their first record, apps likewise. Keeping an app's hosts
    // together keeps its sort within a small stretch of memory.
    std::vector<AppHosts> apps;
    absl::flat_hash_map<PairKey, HostSlot, PairHash, PairEqual> slotOfPair;
    absl::flat_hash_map<AppKey, uint32_t, AppHash, AppEqual> indexOfApp;
    slotOfPair.reserve(records.size());
    for (const auto& record : records) {
        const auto [pair, newPair] = slotOfPair.try_emplace(PairKey{&record});
        if (newPair) {
            const auto [app, newApp] = indexOfApp.try_emplace(&record.app, static_cast<uint32_t>(apps.size()));
            if (newApp) apps.push_back(AppHosts{&record.app, {}});
            auto& hosts = apps[app->second].hosts;
            pair->second = HostSlot{app->second, static_cast<uint32_t>(hosts.size())};
            hosts.push_back(HostTraffic(record.host, record.hostIsAddress, record.firstSeen, record.lastSeen));
        }
        count(apps[pair->second.app].hosts[pair->second.host], record);
    }

    std::vector<AppTraffic> result;
    result.reserve(apps.size());
    std::vector<uint32_t> order;
    for (auto& appHosts : apps) {
        auto& hosts = appHosts.hosts;
        // Hosts are sorted by their numbers, which move cheaper than the hosts themselves.
        order.resize(hosts.size());
        for (uint32_t number = 0; number < order.size(); ++number) order[number] = number;
        std::stable_sort(order.begin(), order.end(),
                         [&](uint32_t a, uint32_t b) { return HostTraffic::before(hosts[a], hosts[b]); });
        AppTraffic traffic(*appHosts.app);
        traffic.firstSeen = hosts.front().firstSeen;
        traffic.lastSeen = hosts.front().lastSeen;
        traffic.hosts.reserve(hosts.size());
        for (const uint32_t number : order) {
            HostTraffic& host = hosts[number];
            TrafficCounts::add(traffic, host);
            traffic.firstSeen = std::min(traffic.firstSeen, host.firstSeen);
            traffic.lastSeen = std::max(traffic.lastSeen, host.lastSeen);
            traffic.hosts.push_back(std::move(host));
        }
        result.push_back(std::move(traffic));
    }
    std::stable_sort(result.begin(), result.end(), [](const AppTraffic& a, const AppTraffic& b) {
        return TrafficViewOrder::before(a, b, [](const AppTraffic& line) { return line.id(); });
    });
    return result;
}

}  // namespace tovrin
