// The change feed as clients live with it: random verdicts and byte reports, dated as the clock
// runs, with flushes, prunes, resets, retention changes, insights requests and a database that
// another connection locks now and then. One client cache per viewer (no viewer, the system, two
// accounts) is fed only the answers to its own change requests, and sometimes changes its period.
// After every request its records equal a fresh full answer for the same viewer and period, and
// the timeline of that period adds up to the same totals as the records.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "TovrinCore/traffic/TrafficAggregator.h"
#include "TovrinCore/traffic/TrafficCache.h"
#include "tests/traffic/DatabaseLock.h"
#include "tests/traffic/FlowEvents.h"
#include "tests/traffic/RecordFixtures.h"
#include "tests/traffic/SQLiteShell.h"

namespace tovrin {
namespace {

constexpr int64_t start = 1718881200;  // 2024-06-20 11:00 UTC

struct Config {
    const char* name;
    bool persistent;
    size_t maxPending;
    int events;
};

void PrintTo(const Config& config, std::ostream* out) {
    *out << config.name;
}

std::string keyOf(const std::optional<AppIdentity>& app) {
    return app ? app->storageKey() : "";
}

std::vector<TrafficRecord> sorted(std::vector<TrafficRecord> records) {
    std::sort(records.begin(), records.end(), [](const TrafficRecord& a, const TrafficRecord& b) {
        return std::pair(keyOf(a.app), a.host) < std::pair(keyOf(b.app), b.host);
    });
    return records;
}

struct Totals {
    uint64_t bytesIn = 0, bytesOut = 0, flows = 0, blockedFlows = 0;
    friend bool operator==(const Totals&, const Totals&) = default;
};

struct Client {
    std::optional<uint32_t> viewer;
    std::optional<Date> since;
    TrafficCache cache;
    int full = 0;
    int incremental = 0;
};

class TrafficFeedPropertyTest : public ::testing::TestWithParam<Config> {
  protected:
    void SetUp() override {
        if (!test::hasSQLiteShell()) GTEST_SKIP() << "the sqlite3 shell is not installed";
    }
    test::TemporaryDirectory directory;
    std::string path = directory.file("traffic.sqlite");
};

TEST_P(TrafficFeedPropertyTest, ACacheFedOnlyIncrementsEqualsAFreshFullAnswer) {
    const Config& config = GetParam();
    std::mt19937_64 random(16);
    auto below = [&](uint64_t n) { return random() % n; };
    auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(random) < p; };

    TrafficAggregator a(config.persistent ? std::optional(path) : std::nullopt, config.maxPending, 100);
    ASSERT_EQ(a.isPersistent(), config.persistent);
    std::optional<test::DatabaseLock> lock;
    if (config.persistent) lock.emplace(path);

    const std::optional<uint32_t> viewers[] = {std::nullopt, 0, 501, 502};
    const uint32_t owners[] = {0, 501, 502, 503};
    std::vector<Client> clients;
    for (const auto& viewer : viewers) clients.push_back(Client{viewer, std::nullopt, {}});

    // A host decides whether it is an address, and an app's blocks carry one cause or none (the
    // overflow host gathers many hosts): which of several causes a pair shows, when owners block it
    // for different causes in one hour, is for the aggregator's own tests.
    auto causeOf = [&](size_t app) -> std::optional<BlockCause> {
        if (chance(0.3)) return std::nullopt;
        return BlockCauses::fromRawValue(static_cast<int64_t>(1 + app));
    };
    int64_t now = start;
    uint64_t nextFlow = 1;
    std::vector<uint64_t> openFlows;
    std::vector<std::pair<uint64_t, uint64_t>> reported(1);

    for (int event = 0; event < config.events; ++event) {
        SCOPED_TRACE(::testing::Message() << config.name << ", event " << event);
        // The clock runs on, and now and then the machine sleeps for a month.
        now += chance(0.002) ? 31 * 86400 : 1 + static_cast<int64_t>(below(60));
        if (openFlows.empty() || chance(0.5)) {
            const size_t app = below(std::size(test::eventApps));
            const size_t host = below(12);
            const bool blocked = chance(0.3);
            const uint64_t flow = nextFlow++;
            reported.emplace_back(0, 0);
            a.apply(test::decided({.flow = flow, .app = test::eventApps[app],
                                   .host = host < 10 ? "h" + std::to_string(host) + ".example" : "10.0.0." + std::to_string(host),
                                   .at = static_cast<double>(now), .blocked = blocked,
                                   .cause = blocked ? causeOf(app) : std::nullopt,
                                   .owner = owners[below(std::size(owners))],
                                   .version = "1." + std::to_string(below(2)),
                                   .hostIsAddress = host >= 10}));
            if (!blocked) openFlows.push_back(flow);
        } else {
            const size_t which = below(openFlows.size());
            const uint64_t flow = openFlows[which];
            auto& [in, out] = reported[flow];
            in += below(5000);
            out += below(700);
            const bool closed = chance(0.3);
            a.apply(test::bytes(flow, in, out, static_cast<double>(now), closed));
            if (closed) openFlows.erase(openFlows.begin() + static_cast<std::ptrdiff_t>(which));
        }

        if (lock && chance(0.02)) {
            if (lock->held())
                lock->release();
            else
                lock->hold();
        }
        if (chance(0.05)) a.flush(test::unixDate(static_cast<double>(now)));
        if (chance(0.01)) a.setRetentionDays(1 + static_cast<int64_t>(below(3)));
        if (chance(0.004)) a.reset();
        if (chance(0.005)) a.insights(test::unixDate(static_cast<double>(now)), std::nullopt);

        if (event % 7 != 0) continue;
        for (Client& client : clients) {
            SCOPED_TRACE(client.viewer ? std::to_string(*client.viewer) : "no viewer");
            // Now and then the client changes its period: none, the last day, or a date without an hour.
            if (chance(0.02)) {
                const double choice[] = {0, static_cast<double>(now - 86400), std::numeric_limits<double>::quiet_NaN()};
                const double pick = choice[below(3)];
                client.since = pick == 0 ? std::nullopt : std::optional(test::unixDate(pick));
            }
            const TrafficChanges answer = a.changes(client.since, client.cache.token(), client.viewer);
            ++(answer.isFull ? client.full : client.incremental);
            client.cache.apply(answer);
            const std::vector<TrafficRecord> fresh = a.records(client.since, client.viewer);
            ASSERT_EQ(test::describe(sorted(client.cache.records())), test::describe(fresh));

            Totals byRecords, byTimeline;
            for (const TrafficRecord& r : fresh) test::addCounts(byRecords, r);
            for (const TrafficBucket& b : a.timeline(client.since, client.viewer)) test::addCounts(byTimeline, b);
            ASSERT_TRUE(byTimeline == byRecords);
        }
    }
    // The feed was mostly served by increments, and every client also met full answers.
    for (const Client& client : clients) {
        EXPECT_GT(client.incremental, 3 * client.full);
        EXPECT_GT(client.full, 3);
    }
}

INSTANTIATE_TEST_SUITE_P(Configurations, TrafficFeedPropertyTest,
                         ::testing::Values(Config{"database", true, 1000, 2500},
                                           Config{"database, hosts folded", true, 12, 2000},
                                           Config{"memory only", false, 1000, 2500}),
                         [](const auto& info) { return std::string("Config") + std::to_string(info.index); });

}  // namespace
}  // namespace tovrin
