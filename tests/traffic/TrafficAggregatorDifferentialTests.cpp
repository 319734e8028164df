// The aggregator against a naive model written here: plain maps of the sums of every event's
// deltas, with the open flows tracked the obvious way. Random verdicts and byte reports (some of
// unknown, closed or blocked flows, some with counters going backwards, some dated days back) are
// fed to both, with flushes, prunes and resets at random points while another connection takes and
// releases the database's write lock. Whatever the timing, what is pending plus what is stored
// equals the model for every hour that no prune could have reached yet, and never exceeds it for
// the older ones; the sequence and the epoch move exactly as the model says (a new one after each
// prune, reset, and drop of records past the retention that could not be written).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>

#include "TovrinCore/traffic/TrafficAggregator.h"
#include "tests/traffic/DatabaseLock.h"
#include "tests/traffic/FlowEvents.h"
#include "tests/traffic/SQLiteShell.h"
#include "tests/traffic/StoredTraffic.h"
#include "tests/traffic/TrafficAggregatorPeer.h"

namespace tovrin {
namespace {

using test::TrafficKey;
using test::TrafficSums;
using Peer = test::TrafficAggregatorPeer;

constexpr int64_t start = 1718881200;  // 2024-06-20 11:00 UTC
constexpr int64_t retentionDays = 1;

const auto& apps = test::eventApps;
const uint32_t owners[] = {0, 501, 502};

std::string keyOf(const std::optional<AppIdentity>& app) {
    return app ? app->storageKey() : "";
}
int64_t hourOf(int64_t unixSeconds) {
    return unixSeconds / 3600 * 3600;
}

struct Config {
    const char* name;
    size_t maxPending;
    size_t maxOpenFlows;
    int hosts;  // size of the host pool
    int events;
    bool foldsHosts;  // pending may overflow: compare per owner, app and hour only
};

void PrintTo(const Config& config, std::ostream* out) {
    *out << config.name;
}

// The obvious fold: sums of deltas per key, open flows by number.
struct Model {
    struct Open {
        uint32_t owner;
        std::string app;
        std::string host;
        uint64_t inbound = 0;
        uint64_t outbound = 0;
    };

    const Config& config;
    std::map<TrafficKey, TrafficSums> totals;
    std::map<uint64_t, Open> open;
    uint64_t sequence = 0;

    void count(uint32_t owner, const std::string& app, const std::string& host, int64_t at, const TrafficSums& delta) {
        totals[{owner, app, config.foldsHosts ? "" : host, hourOf(at)}].add(delta);
        ++sequence;
    }
    void decided(uint64_t flow, uint32_t owner, const std::string& app, const std::string& host, int64_t at,
                 bool blocked) {
        count(owner, app, host, at, {0, 0, 1, blocked ? 1u : 0u});
        if (blocked) return;
        if (open.size() >= config.maxOpenFlows) open.clear();
        open[flow] = Open{owner, app, host, 0, 0};
    }
    void bytes(uint64_t flow, uint64_t inbound, uint64_t outbound, bool closed, int64_t at) {
        const auto found = open.find(flow);
        if (found == open.end()) return;
        Open& o = found->second;
        const uint64_t in = inbound > o.inbound ? inbound - o.inbound : 0;
        const uint64_t out = outbound > o.outbound ? outbound - o.outbound : 0;
        o.inbound = std::max(o.inbound, inbound);
        o.outbound = std::max(o.outbound, outbound);
        if (in || out) count(o.owner, o.app, o.host, at, {in, out, 0, 0});
        if (closed) open.erase(found);
    }
    void reset() {
        totals.clear();
        open.clear();
    }
};

class TrafficAggregatorDifferentialTest : public ::testing::TestWithParam<Config> {
  protected:
    void SetUp() override {
        if (!test::hasSQLiteShell()) GTEST_SKIP() << "the sqlite3 shell is not installed";
    }

    // Pending plus stored, keyed as the model keys them.
    std::map<TrafficKey, TrafficSums> actual(const TrafficAggregator& a, bool storeCounts) {
        std::map<TrafficKey, TrafficSums> sums;
        if (storeCounts) {
            for (const auto& [key, row] : test::storedTraffic(path)) {
                auto [owner, app, host, hour] = key;
                sums[{owner, app, GetParam().foldsHosts ? "" : host, hour}].add(row);
            }
        }
        for (const TrafficStore::Row& row : Peer::pending(a)) {
            const TrafficRecord& r = row.record;
            sums[{row.owner, keyOf(r.app), GetParam().foldsHosts ? "" : r.host, row.hour}].add(
                {r.bytesIn, r.bytesOut, r.flows, r.blockedFlows});
        }
        return sums;
    }

    // The per-app hourly totals agree with the traffic rows they were added from.
    void expectConsistentTotals() {
        const std::string byTraffic = test::sqliteShell(
            path, "SELECT hour, owner, app, sum(bytes_in), sum(bytes_out), sum(flows), sum(blocked) FROM traffic "
                  "GROUP BY hour, owner, app ORDER BY hour, owner, app;");
        const std::string hourly = test::sqliteShell(
            path, "SELECT hour, owner, app, bytes_in, bytes_out, flows, blocked FROM traffic_hourly "
                  "ORDER BY hour, owner, app;");
        EXPECT_EQ(hourly, byTraffic);
    }

    void compare(const Model& model, const std::map<TrafficKey, TrafficSums>& seen, int64_t oldestExact, int event) {
        std::set<TrafficKey> keys;
        for (const auto& [key, _] : model.totals) keys.insert(key);
        for (const auto& [key, _] : seen) keys.insert(key);
        for (const TrafficKey& key : keys) {
            const auto m = model.totals.find(key);
            const auto s = seen.find(key);
            const TrafficSums expected = m == model.totals.end() ? TrafficSums{} : m->second;
            const TrafficSums got = s == seen.end() ? TrafficSums{} : s->second;
            const auto& [owner, app, host, hour] = key;
            if (hour >= oldestExact) {
                ASSERT_EQ(got, expected) << "event " << event << ", " << owner << "|" << app << "|" << host << "|"
                                         << hour;
            } else {
                // Pruned or dropped, wholly or not yet: never more than the events brought.
                ASSERT_TRUE(got.bytesIn <= expected.bytesIn && got.bytesOut <= expected.bytesOut &&
                            got.flows <= expected.flows && got.blocked <= expected.blocked)
                    << "event " << event << ", " << owner << "|" << app << "|" << host << "|" << hour << ": " << got
                    << " > " << expected;
            }
        }
    }

    test::TemporaryDirectory directory;
    std::string path = directory.file("traffic.sqlite");
};

TEST_P(TrafficAggregatorDifferentialTest, PendingPlusStoredIsTheSumOfTheEvents) {
    const Config& config = GetParam();
    for (uint64_t seed : {1u, 2u}) {
        SCOPED_TRACE(::testing::Message() << config.name << ", seed " << seed);
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
        std::mt19937_64 random(seed);
        auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(random) < p; };
        auto below = [&](uint64_t n) { return random() % n; };

        TrafficAggregator a(path, config.maxPending, config.maxOpenFlows);
        ASSERT_TRUE(a.isPersistent());
        a.setRetentionDays(retentionDays);
        test::DatabaseLock lock(path);
        Model model{.config = config, .totals = {}, .open = {}};
        std::map<uint64_t, std::pair<uint64_t, uint64_t>> reported;  // the counters last sent per flow
        uint64_t nextFlow = 1;
        int64_t now = start;
        double lastPrune = -1e300;
        int64_t oldestExact = INT64_MIN;  // no prune or drop can have reached this hour or later ones

        for (int event = 0; event < config.events; ++event) {
            now += static_cast<int64_t>(below(61));
            const uint64_t epoch = Peer::epoch(a);
            if (chance(0.55)) {
                const uint64_t flow = nextFlow++;
                const auto& app = apps[below(4)];
                const uint32_t owner = owners[below(3)];
                const std::string host = "h" + std::to_string(below(static_cast<uint64_t>(config.hosts))) + ".example";
                const int64_t at = chance(0.1) ? now - static_cast<int64_t>(below(3 * 86400)) : now;
                const bool blocked = chance(0.3);
                a.apply(test::decided({.flow = flow, .app = app, .host = host, .at = static_cast<double>(at),
                                          .blocked = blocked,
                                          .cause = blocked && chance(0.7) ? std::optional(BlockCause::rule) : std::nullopt,
                                          .owner = owner,
                                          .version = chance(0.5) ? std::optional<std::string>("1." + std::to_string(below(3)))
                                                                 : std::nullopt,
                                          .list = blocked && chance(0.2) ? std::optional<std::string>("pomvel-light")
                                                                         : std::nullopt}));
                model.decided(flow, owner, keyOf(app), host, at, blocked);
            } else {
                const uint64_t flow = nextFlow - std::min<uint64_t>(nextFlow - 1, below(40)) + (chance(0.05) ? 5 : 0);
                auto& [in, out] = reported[flow];
                // Mostly growing counters, sometimes going back.
                in = chance(0.1) ? in / 2 : in + below(5000);
                out = chance(0.1) ? out / 2 : out + below(500);
                const bool closed = chance(0.2);
                a.apply(test::bytes(flow, in, out, static_cast<double>(now), closed));
                model.bytes(flow, in, out, closed, now);
            }
            ASSERT_EQ(Peer::sequence(a), model.sequence) << "event " << event;
            bool epochExpected = false;

            if (chance(0.02)) {
                if (lock.held())
                    lock.release();
                else
                    lock.hold();
            }
            if (chance(0.03)) {
                const auto sizes = Peer::sizes(a);
                const bool writes = !Peer::queriesReadStore(a) || sizes.pending > 0 || sizes.pendingNotes > 0;
                const bool due = static_cast<double>(now) - lastPrune >= 3600;
                const bool pruneTried = due && !(lock.held() && writes);
                if (pruneTried) lastPrune = static_cast<double>(now);
                // Records past the retention that cannot be written are dropped, and clients reload.
                const int64_t cutoff = hourOf(now) - retentionDays * 86400;
                const auto pendingRows = Peer::pending(a);
                const bool dropsOld = lock.held() && writes &&
                                      std::any_of(pendingRows.begin(), pendingRows.end(),
                                                  [&](const TrafficStore::Row& row) { return row.hour < cutoff; });
                ASSERT_EQ(a.flush(test::unixDate(static_cast<double>(now))), !lock.held() || (!writes && !due))
                    << "event " << event;
                // A new epoch after a successful prune; with these host pools an epoch never fills.
                if ((pruneTried && !lock.held()) || dropsOld) epochExpected = true;
                oldestExact = std::max(oldestExact, hourOf(now) - retentionDays * 86400);
            }
            if (chance(0.002)) {
                EXPECT_EQ(a.reset(), !lock.held());
                model.reset();
                epochExpected = true;
            }
            ASSERT_EQ(Peer::epoch(a) != epoch, epochExpected) << "event " << event;

            if (event % 750 == 749) {
                const bool stored = Peer::queriesReadStore(a);
                compare(model, actual(a, stored), oldestExact, event);
                if (stored) expectConsistentTotals();
            }
        }
        lock.release();
        ASSERT_TRUE(a.flush(test::unixDate(static_cast<double>(now))));
        EXPECT_EQ(Peer::sizes(a).pending, 0u);
        compare(model, actual(a, true), std::max(oldestExact, hourOf(now) - retentionDays * 86400), config.events);
        expectConsistentTotals();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Configurations, TrafficAggregatorDifferentialTest,
    ::testing::Values(Config{"hosts kept apart", 100000, 30, 40, 3000, false},
                      Config{"hosts folded past a small pending table", 25, 30, 60, 3000, true}),
    [](const auto& info) { return std::string(info.param.foldsHosts ? "Folded" : "Kept") + std::to_string(info.index); });

}  // namespace
}  // namespace tovrin
