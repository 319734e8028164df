/*
 * Checks how host lines are gathered into domain groups. Names share their registrable domain,
 * while hosts flagged as addresses, and the overflow host, each stand alone. Groups are ordered by
 * bytes, then flows, then domain text. Inside a group the hosts keep that order, and hosts that
 * tie keep their input order. The random trials take hosts from real app grouping, so texts repeat
 * across apps, and compare the result with keys checked by hand from hostPool.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "TovrinCore/traffic/AppTraffic.h"
#include "TovrinCore/traffic/DomainTraffic.h"
#include "tests/traffic/RecordFixtures.h"

namespace tovrin {
namespace {

using test::hostPool;
using test::makeRecord;
using test::randomRecord;
using test::RecordCounts;

// Hosts as grouping makes them: one record each, of one app, in the given order.
std::vector<HostTraffic> hostsOf(const std::vector<TrafficRecord>& records) {
    std::vector<HostTraffic> hosts;
    for (const auto& record : records) {
        const std::vector<TrafficRecord> one = {record};
        // Grouping a single record always gives one app with one host, so both [0] indexes exist.
        hosts.push_back(AppTraffic::grouped(one)[0].hosts[0]);
    }
    return hosts;
}

// A host line with no app. Missing counts default, so {3} means 3 bytes in and nothing else.
HostTraffic host(const char* name, RecordCounts counts, bool isAddress = false, Date first = 0, Date last = 0) {
    return hostsOf({makeRecord(std::nullopt, name, counts, std::nullopt, isAddress, first, last)})[0];
}

std::vector<std::string> namesOf(const std::vector<HostTraffic>& hosts) {
    std::vector<std::string> names;
    for (const auto& host : hosts) names.push_back(host.host);
    return names;
}

TEST(DomainTraffic, NoHostsNoGroups) {
    EXPECT_TRUE(DomainTraffic::grouped({}).empty());
}

// Each case lists its groups in output order, with their single-host and address flags. A country
// code such as "uk" with a generic label such as "co" takes one more label, which gives
// example.co.uk. A name flagged as an address is grouped by its full text and never merged.
TEST(DomainTraffic, GroupKeys) {
    const struct {
        std::vector<HostTraffic> hosts;
        std::vector<std::string> domains;  // in group order
        std::vector<bool> singleHost;
        std::vector<bool> isAddress;
        const char* why;
    } cases[] = {
        {{host("a.example.org", {3}), host("b.example.org", {2}), host("example.org", {1})},
         {"example.org"}, {false}, {false}, "subdomains share their registrable domain"},
        {{host("example.org", {1})}, {"example.org"}, {true}, {false}, "a site reached under its own name"},
        {{host("shop.example.co.uk", {1})}, {"example.co.uk"}, {false}, {false}, "a generic label under a country"},
        {{host("10.0.0.2", {2}, true), host("10.0.0.1", {1}, true)},
         {"10.0.0.2", "10.0.0.1"}, {true, true}, {true, true}, "every IPv4 address is its own group"},
        {{host("2001:db8:0:0:0:0:0:1", {2}, true), host("2001:db8:0:0:0:0:0:2", {1}, true)},
         {"2001:db8:0:0:0:0:0:1", "2001:db8:0:0:0:0:0:2"}, {true, true}, {true, true}, "and every IPv6 address"},
        {{host("\xE2\x80\xA6", {1})}, {"\xE2\x80\xA6"}, {true}, {false}, "the overflow host is its own group"},
        {{host("a.b.c.\xE2\x80\xA6", {1})}, {"c.\xE2\x80\xA6"}, {false}, {false}, "only the overflow host itself"},
        {{host("a.example.org", {1}, true), host("example.org", {1})},
         {"a.example.org", "example.org"}, {true, true}, {true, false}, "an address flag keeps a name apart"},
    };
    for (const auto& c : cases) {
        const auto groups = DomainTraffic::grouped(c.hosts);
        ASSERT_EQ(groups.size(), c.domains.size()) << c.why;
        for (size_t i = 0; i < groups.size(); ++i) {
            EXPECT_EQ(groups[i].domain, c.domains[i]) << c.why;
            EXPECT_EQ(groups[i].id(), c.domains[i]) << c.why;
            EXPECT_EQ(groups[i].isSingleHost(), c.singleHost[i]) << c.why;
            EXPECT_EQ(groups[i].isAddress, c.isAddress[i]) << c.why;
        }
    }
}

TEST(DomainTraffic, BiggestFirstThenFlowsThenText) {
    const std::vector<HostTraffic> hosts = {
        host("b.example.com", {10, 0, 1}), host("a.example.com", {10, 0, 1}), host("c.example.com", {5, 5, 2}),
        host("example.com", {11, 0, 0}),   host("b.org", {30, 0, 1}),          host("a.org", {30, 0, 1}),
        host("flows.org", {30, 0, 4}),     host("big.org", {31, 0, 0}),
    };
    const auto groups = DomainTraffic::grouped(hosts);
    ASSERT_EQ(groups.size(), 5u);
    EXPECT_EQ(groups[0].domain, "example.com");
    EXPECT_EQ(namesOf(groups[0].hosts),
              (std::vector<std::string>{"example.com", "c.example.com", "a.example.com", "b.example.com"}));
    EXPECT_EQ(groups[1].domain, "big.org");
    EXPECT_EQ(groups[2].domain, "flows.org");
    EXPECT_EQ(groups[3].domain, "a.org");
    EXPECT_EQ(groups[4].domain, "b.org");
    EXPECT_EQ(groups[0].totalBytes(), 41u);
    EXPECT_EQ(groups[0].flows, 4u);
}

TEST(DomainTraffic, SightingsComeFromTheHosts) {
    auto groups = DomainTraffic::grouped(std::vector<HostTraffic>{
        host("a.example.org", {1}, false, 50, 70), host("b.example.org", {1}, false, 20, 60),
        host("example.org", {1}, false, 30, 90)});
    ASSERT_EQ(groups.size(), 1u);
    // Sightings are worked out from the hosts: the earliest first seen, min(50,20,30)=20, and the
    // latest last seen, max(70,60,90)=90.
    EXPECT_EQ(groups[0].firstSeen(), 20);
    EXPECT_EQ(groups[0].lastSeen(), 90);

    groups[0].hosts.clear();
    // With no hosts left, both dates fall back to distantPast. A group with no hosts does not
    // count as a single host.
    EXPECT_EQ(groups[0].firstSeen(), ReferenceDate::distantPast);
    EXPECT_EQ(groups[0].lastSeen(), ReferenceDate::distantPast);
    EXPECT_FALSE(groups[0].isSingleHost());
}

TEST(DomainTraffic, CanonicallyEquivalentNamesKeepTheirOrder) {
    // Two texts of one name, decomposed and composed: both sort as U+00E9, after "g", and are
    // equal in the order, so their input order stands.
    const std::vector<HostTraffic> hosts = {host("cafe\xCC\x81.example", {1}), host("caf\xC3\xA9.example", {1}),
                                            host("cafe.example", {1}), host("cafg.example", {1})};
    const auto groups = DomainTraffic::grouped(hosts);
    ASSERT_EQ(groups.size(), 4u);
    EXPECT_EQ(groups[0].domain, "cafe.example");
    EXPECT_EQ(groups[1].domain, "cafg.example");
    EXPECT_EQ(groups[2].domain, "cafe\xCC\x81.example");
    EXPECT_EQ(groups[3].domain, "caf\xC3\xA9.example");
}

// The slow way: the hand-checked key of every pool host, groups in order of first appearance,
// hosts kept in input order and sorted stably by a key tuple (~n reverses an unsigned order).
std::string expectedKey(const HostTraffic& host) {
    // Address hosts are keyed by their own text. Any other text must be in hostPool. An unknown
    // host fails the test and returns empty text, so its group key is empty.
    if (host.hostIsAddress) return host.host;
    for (const auto& pool : hostPool()) {
        if (pool.host == host.host) return pool.key;
    }
    ADD_FAILURE() << "not a pool host: " << host.host;
    return {};
}

// The same descending order as grouping uses. ~ reverses unsigned sums, so bigger totals sort
// first.
auto orderKey(const HostTraffic& host) {
    return std::make_tuple(~(host.bytesIn + host.bytesOut), ~host.flows, host.host);
}

TEST(DomainTraffic, AgreesWithGroupingByBruteForce) {
    std::mt19937_64 random(116);
    for (int trial = 0; trial < 300; ++trial) {
        // Hosts of several apps, so that host texts repeat.
        std::vector<TrafficRecord> records;
        const int count = static_cast<int>(random() % 60);
        for (int i = 0; i < count; ++i) records.push_back(randomRecord(random));
        std::vector<HostTraffic> hosts;
        // The hosts of every app are joined and then shuffled. The same host text can then appear
        // several times and in any position.
        for (const auto& app : AppTraffic::grouped(records)) hosts.insert(hosts.end(), app.hosts.begin(), app.hosts.end());
        std::shuffle(hosts.begin(), hosts.end(), random);

        std::vector<std::string> keys;
        for (const auto& host : hosts) {
            if (std::find(keys.begin(), keys.end(), expectedKey(host)) == keys.end()) keys.push_back(expectedKey(host));
        }
        struct Expected {
            std::string key;
            std::vector<HostTraffic> hosts;
            uint64_t bytesIn = 0, bytesOut = 0, flows = 0, blockedFlows = 0;
            bool isAddress = true;
        };
        std::vector<Expected> expected;
        for (const auto& key : keys) {
            // isAddress starts true and stays true only while every host is an address. A group
            // with one name host is not an address group.
            Expected group{key, {}};
            for (const auto& host : hosts) {
                if (expectedKey(host) != key) continue;
                group.hosts.push_back(host);
                test::addCounts(group, host);
                group.isAddress = group.isAddress && host.hostIsAddress;
            }
            // stable_sort keeps input order among hosts with equal keys, such as one text with
            // equal counts under two apps. The exact comparison of host lists below therefore
            // requires grouping to be stable too.
            std::stable_sort(group.hosts.begin(), group.hosts.end(),
                             [](const HostTraffic& a, const HostTraffic& b) { return orderKey(a) < orderKey(b); });
            expected.push_back(group);
        }
        // Group keys are unique, so the text breaks every tie and a sort that is not stable is
        // enough here.
        std::sort(expected.begin(), expected.end(), [](const Expected& a, const Expected& b) {
            return std::make_tuple(~(a.bytesIn + a.bytesOut), ~a.flows, a.key) <
                   std::make_tuple(~(b.bytesIn + b.bytesOut), ~b.flows, b.key);
        });

        const auto groups = DomainTraffic::grouped(hosts);
        ASSERT_EQ(groups.size(), expected.size()) << "trial " << trial;
        for (size_t i = 0; i < groups.size(); ++i) {
            SCOPED_TRACE("trial " + std::to_string(trial) + ", group " + expected[i].key);
            EXPECT_EQ(groups[i].domain, expected[i].key);
            EXPECT_EQ(groups[i].hosts, expected[i].hosts);
            EXPECT_EQ(std::tie(groups[i].bytesIn, groups[i].bytesOut, groups[i].flows, groups[i].blockedFlows),
                      std::tie(expected[i].bytesIn, expected[i].bytesOut, expected[i].flows, expected[i].blockedFlows));
            EXPECT_EQ(groups[i].isAddress, expected[i].isAddress);
        }
    }
}

}  // namespace
}  // namespace tovrin
