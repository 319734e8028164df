/*
 * Checks how traffic records are gathered into one line per app, each holding one line per host.
 * Apps and hosts are ordered by total bytes, largest first, then by flows, largest first, then by
 * their id or host text. Counts add up and stop at the largest 64-bit value, and a record without
 * a cause keeps the host's last block cause. The random trials compare grouping with groupSlowly,
 * a plain reference built from scans over every record, and then check that each record is counted
 * exactly once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "TovrinCore/traffic/AppTraffic.h"
#include "tests/traffic/RecordFixtures.h"

namespace tovrin {
namespace {

using test::appleApp;
using test::makeRecord;
using test::randomRecord;
using test::teamApp;
using test::unverifiedApp;

std::vector<std::string> idsOf(const std::vector<AppTraffic>& apps) {
    std::vector<std::string> ids;
    for (const auto& app : apps) ids.push_back(app.id());
    return ids;
}

TEST(AppTraffic, NoRecordsNoApps) {
    EXPECT_TRUE(AppTraffic::grouped({}).empty());
}

// Each app has one record. "path:/more/bytes" leads with 101 bytes even though it has no flows.
// "team:T2:more.flows" follows with 100 bytes and 2 flows. The four apps with 100 bytes and 1 flow
// are ordered by id text: apple, path, team, and then "unknown", which is the id given when a
// record has no app.
TEST(AppTraffic, BiggestFirstThenFlowsThenIDText) {
    const std::vector<TrafficRecord> records = {
        makeRecord(std::nullopt, "a.example", {60, 40, 1, 0}),
        makeRecord(teamApp("T1", "com.example.x"), "a.example", {100, 0, 1, 0}),
        makeRecord(unverifiedApp("/opt/x"), "a.example", {0, 100, 1, 0}),
        makeRecord(appleApp("com.apple.x"), "a.example", {50, 50, 1, 0}),
        makeRecord(teamApp("T2", "more.flows"), "a.example", {100, 0, 2, 0}),
        makeRecord(unverifiedApp("/more/bytes"), "b.example", {101, 0, 0, 0}),
    };
    EXPECT_EQ(idsOf(AppTraffic::grouped(records)),
              (std::vector<std::string>{"path:/more/bytes", "team:T2:more.flows", "apple:com.apple.x", "path:/opt/x",
                                        "team:T1:com.example.x", "unknown"}));
}

// The two lower-case imap records merge. In: 10+20=30. Out: 1+2=3. Flows: 2+3=5. Blocked: 1+0=1.
// First seen is min(500,400)=400 and last seen is max(600,550)=600. The app adds the IMAP host's
// 1,0,1,1, so it reaches 31,3,6,2, with 34 bytes in total and last seen 950. Its 34 bytes put it
// ahead of the unknown app's 5.
TEST(AppTraffic, RecordsOfOneAppAndHostAddUp) {
    const auto mail = teamApp("ABCDE12345", "com.example.mail");
    const std::vector<TrafficRecord> records = {
        makeRecord(mail, "imap.example.com", {10, 1, 2, 1}, BlockCause::rule, false, 500, 600),
        makeRecord(mail, "imap.example.com", {20, 2, 3, 0}, std::nullopt, true, 400, 550),
        makeRecord(mail, "IMAP.example.com", {1, 0, 1, 1}, BlockCause::organization, false, 900, 950),
        makeRecord(std::nullopt, "imap.example.com", {5, 0, 1, 0}),
    };
    const auto apps = AppTraffic::grouped(records);
    ASSERT_EQ(apps.size(), 2u);
    const AppTraffic& app = apps[0];
    EXPECT_EQ(app.app, mail);
    ASSERT_EQ(app.hosts.size(), 2u) << "host texts that differ in case are different hosts";
    const HostTraffic& imap = app.hosts[0];
    EXPECT_EQ(imap.host, "imap.example.com");
    EXPECT_FALSE(imap.hostIsAddress) << "the first record decides";
    EXPECT_EQ(std::tie(imap.bytesIn, imap.bytesOut, imap.flows, imap.blockedFlows), std::make_tuple(30, 3, 5, 1));
    EXPECT_EQ(imap.firstSeen, 400);
    EXPECT_EQ(imap.lastSeen, 600);
    EXPECT_EQ(imap.lastBlockCause, BlockCause::rule) << "a later record without a cause keeps it";
    EXPECT_EQ(app.hosts[1].lastBlockCause, BlockCause::organization);
    EXPECT_EQ(std::tie(app.bytesIn, app.bytesOut, app.flows, app.blockedFlows), std::make_tuple(31, 3, 6, 2));
    EXPECT_EQ(app.totalBytes(), 34u);
    EXPECT_EQ(app.firstSeen, 400);
    EXPECT_EQ(app.lastSeen, 950);
    EXPECT_EQ(apps[1].id(), "unknown");
    EXPECT_FALSE(apps[1].app);
    EXPECT_EQ(apps[1].hosts.size(), 1u) << "the same host under another app is a host of its own";
}

// The two bytesIn values of 2^63 sum to 2^64, which does not fit, so the total stays at
// UINT64_MAX. totalBytes then adds the bytesOut of 2^63 and also stays at UINT64_MAX.
TEST(AppTraffic, LaterCauseReplacesAndSumsStopAtTheLargestCount) {
    const uint64_t half = uint64_t{1} << 63;
    const std::vector<TrafficRecord> records = {
        makeRecord(std::nullopt, "x", {half, half, 1, 1}, BlockCause::rule),
        makeRecord(std::nullopt, "x", {half, 0, 1, 1}, BlockCause::blocklist),
    };
    const auto apps = AppTraffic::grouped(records);
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0].hosts[0].lastBlockCause, BlockCause::blocklist);
    EXPECT_EQ(apps[0].bytesIn, UINT64_MAX);
    EXPECT_EQ(apps[0].totalBytes(), UINT64_MAX);
}

// What grouping must give, worked out the slow way: every (app, host) pair summed by a scan over
// all records, and the lines sorted by a key tuple (~n reverses an unsigned order).
struct ExpectedHost {
    std::string host;
    bool isAddress = false;
    uint64_t bytesIn = 0, bytesOut = 0, flows = 0, blockedFlows = 0;
    Date first = 0, last = 0;
    std::optional<BlockCause> cause;
};
struct ExpectedApp {
    std::optional<AppIdentity> app;
    std::string id;
    std::vector<ExpectedHost> hosts;
    uint64_t bytesIn = 0, bytesOut = 0, flows = 0, blockedFlows = 0;
    Date first = 0, last = 0;
};

// Apps are collected in order of first appearance and keyed by storageKey, or by "unknown" when a
// record has no app. Each (app, host) pair is then rebuilt by scanning every record. Host text is
// compared exactly, so texts that differ only in case stay apart.
std::vector<ExpectedApp> groupSlowly(const std::vector<TrafficRecord>& records) {
    std::vector<ExpectedApp> apps;
    for (const auto& record : records) {
        if (std::none_of(apps.begin(), apps.end(), [&](const ExpectedApp& a) { return a.app == record.app; }))
            apps.push_back({record.app, record.app ? record.app->storageKey() : "unknown", {}});
    }
    for (auto& app : apps) {
        std::vector<std::string> hostTexts;
        for (const auto& record : records) {
            if (record.app == app.app && std::find(hostTexts.begin(), hostTexts.end(), record.host) == hostTexts.end())
                hostTexts.push_back(record.host);
        }
        for (const auto& text : hostTexts) {
            ExpectedHost host;
            host.host = text;
            bool seen = false;
            for (const auto& record : records) {
                if (record.app != app.app || record.host != text) continue;
                // The first matching record sets the address flag and seeds the dates. Later
                // records can only widen the span.
                if (!seen) {
                    host.isAddress = record.hostIsAddress;
                    host.first = record.firstSeen;
                    host.last = record.lastSeen;
                    seen = true;
                }
                test::addCounts(host, record);
                host.first = std::min(host.first, record.firstSeen);
                host.last = std::max(host.last, record.lastSeen);
                // An empty cause leaves the earlier one, and a present cause replaces it. This
                // gives the later-record-wins rule.
                if (record.lastBlockCause) host.cause = record.lastBlockCause;
            }
            app.hosts.push_back(host);
        }
        // The ~ operator turns a larger unsigned sum into a smaller one: ~100 is less than ~50.
        // Sorting ascending on the tuple therefore puts the biggest and busiest hosts first and
        // breaks ties by text.
        std::sort(app.hosts.begin(), app.hosts.end(), [](const ExpectedHost& a, const ExpectedHost& b) {
            return std::make_tuple(~(a.bytesIn + a.bytesOut), ~a.flows, a.host) <
                   std::make_tuple(~(b.bytesIn + b.bytesOut), ~b.flows, b.host);
        });
        // The dates are seeded from a real host rather than from 0, so that min does not stay at
        // 0. hosts is never empty here, because an app enters the list only through one of its own
        // records.
        app.first = app.hosts[0].first;
        app.last = app.hosts[0].last;
        for (const auto& host : app.hosts) {
            test::addCounts(app, host);
            app.first = std::min(app.first, host.first);
            app.last = std::max(app.last, host.last);
        }
    }
    std::sort(apps.begin(), apps.end(), [](const ExpectedApp& a, const ExpectedApp& b) {
        return std::make_tuple(~(a.bytesIn + a.bytesOut), ~a.flows, a.id) <
               std::make_tuple(~(b.bytesIn + b.bytesOut), ~b.flows, b.id);
    });
    return apps;
}

// The fixed seed makes the 300 trials repeat exactly. Each trial uses 0 to 79 random records, and
// a trial with no records must give no apps.
TEST(AppTraffic, AgreesWithGroupingByBruteForce) {
    std::mt19937_64 random(115);
    for (int trial = 0; trial < 300; ++trial) {
        std::vector<TrafficRecord> records;
        const int count = static_cast<int>(random() % 80);
        for (int i = 0; i < count; ++i) records.push_back(randomRecord(random));

        const auto apps = AppTraffic::grouped(records);
        const auto expected = groupSlowly(records);
        ASSERT_EQ(apps.size(), expected.size());
        test::RecordCounts sum;
        for (size_t a = 0; a < apps.size(); ++a) {
            const AppTraffic& app = apps[a];
            const ExpectedApp& want = expected[a];
            SCOPED_TRACE("trial " + std::to_string(trial) + ", app " + want.id);
            EXPECT_EQ(app.app, want.app);
            EXPECT_EQ(app.id(), want.id);
            EXPECT_EQ(std::tie(app.bytesIn, app.bytesOut, app.flows, app.blockedFlows),
                      std::tie(want.bytesIn, want.bytesOut, want.flows, want.blockedFlows));
            EXPECT_EQ(std::tie(app.firstSeen, app.lastSeen), std::tie(want.first, want.last));
            ASSERT_EQ(app.hosts.size(), want.hosts.size());
            for (size_t h = 0; h < app.hosts.size(); ++h) {
                const HostTraffic& host = app.hosts[h];
                const ExpectedHost& wantHost = want.hosts[h];
                EXPECT_EQ(std::tie(host.host, host.hostIsAddress, host.lastBlockCause),
                          std::tie(wantHost.host, wantHost.isAddress, wantHost.cause));
                EXPECT_EQ(std::tie(host.bytesIn, host.bytesOut, host.flows, host.blockedFlows),
                          std::tie(wantHost.bytesIn, wantHost.bytesOut, wantHost.flows, wantHost.blockedFlows));
                EXPECT_EQ(std::tie(host.firstSeen, host.lastSeen), std::tie(wantHost.first, wantHost.last));
            }
            test::addCounts(sum, app);
        }
        test::RecordCounts recordSum;
        for (const auto& record : records) test::addCounts(recordSum, record);
        // Summing every app line must equal summing every record. This catches a record that was
        // dropped or counted twice.
        EXPECT_EQ(std::tie(sum.bytesIn, sum.bytesOut, sum.flows, sum.blockedFlows),
                  std::tie(recordSum.bytesIn, recordSum.bytesOut, recordSum.flows, recordSum.blockedFlows))
            << "every record counted once";
    }
}

TEST(AppTraffic, DomainsGroupTheAppsHosts) {
    const auto app = teamApp("T", "x");
    const std::vector<TrafficRecord> records = {
        makeRecord(app, "a.example.org", {1, 0, 1, 0}),
        makeRecord(app, "example.org", {5, 0, 1, 0}),
        makeRecord(app, "10.1.2.3", {9, 0, 1, 0}, std::nullopt, true),
    };
    const auto domains = AppTraffic::grouped(records)[0].domains();
    ASSERT_EQ(domains.size(), 2u);
    EXPECT_EQ(domains[0].domain, "10.1.2.3");
    EXPECT_EQ(domains[1].domain, "example.org");
    EXPECT_EQ(domains[1].hosts.size(), 2u);
}

}  // namespace
}  // namespace tovrin
