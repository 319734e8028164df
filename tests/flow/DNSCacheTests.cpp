#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TovrinCore/flow/DNSCache.h"

namespace tovrin {
namespace {

const DNSCache::TTLRange filterRange{300, 86400};

IPAddress v4(uint32_t n) {
    return IPAddress::v4(0xC0000200u + n);
}  // 192.0.2.n

DNSResponse answer(std::string question, std::vector<std::pair<IPAddress, uint32_t>> addresses) {
    DNSResponse response{std::move(question), {}};
    for (const auto& [address, ttl] : addresses) response.addresses.push_back({address, ttl});
    return response;
}

uint64_t expiresOf(const DNSCache& cache, const IPAddress& address) {
    const auto table = cache.entries();
    auto found = table.find(address);
    return found == table.end() ? 0 : found->second.expires;
}

TEST(DNSCache, ClampsTimeToLiveAndAnswersUntilExpiry) {
    DNSCache cache(8192, filterRange);
    const uint64_t now = 5000;
    cache.record(answer("short.example", {{v4(1), 0}}), now);
    cache.record(answer("long.example", {{v4(2), 1000000}}), now);
    cache.record(answer("mid.example", {{v4(3), 1000}}), now);
    EXPECT_EQ(expiresOf(cache, v4(1)), now + 300);
    EXPECT_EQ(expiresOf(cache, v4(2)), now + 86400);
    EXPECT_EQ(expiresOf(cache, v4(3)), now + 1000);

    EXPECT_EQ(cache.domain(v4(1), now), "short.example");
    EXPECT_EQ(cache.domain(v4(1), now + 299), "short.example");
    EXPECT_EQ(cache.domain(v4(1), now + 300), std::nullopt);
    EXPECT_EQ(cache.domain(v4(9), now), std::nullopt);
    // An expired entry stays in the table until evicted or replaced; it just no longer answers.
    EXPECT_EQ(cache.entries().size(), 3u);
    EXPECT_EQ(cache.published()->size(), 3u);
}

TEST(DNSCache, NewestAnswerWinsAndEmptyAnswersChangeNothing) {
    DNSCache cache(8192, filterRange);
    const auto ipv6 = *IPAddress::fromText("2001:db8::1");
    cache.record(answer("first.example", {{v4(1), 5000}, {ipv6, 400}}), 100);
    const auto before = cache.published();

    cache.record(answer("nothing.example", {}), 200);
    EXPECT_EQ(cache.published(), before);  // not even republished
    EXPECT_EQ(cache.entries().size(), 2u);

    // Replaced whatever its name and expiry, even by an answer that expires sooner.
    cache.record(answer("second.example", {{v4(1), 300}}), 200);
    EXPECT_EQ(cache.domain(v4(1), 201), "second.example");
    EXPECT_EQ(expiresOf(cache, v4(1)), 500u);
    EXPECT_EQ(cache.domain(ipv6, 201), "first.example");
    // A value taken before a write stays as it was.
    EXPECT_EQ(*before->at(v4(1)).domain, "first.example");

    // Listed twice in one answer: the later record's expiry stays.
    cache.record(answer("twice.example", {{v4(2), 600}, {v4(2), 400}}), 1000);
    EXPECT_EQ(expiresOf(cache, v4(2)), 1400u);
}

TEST(DNSCache, RaisesSmallCapacities) {
    EXPECT_EQ(DNSCache(10, filterRange).capacity(), 16);
    EXPECT_EQ(DNSCache(-1, filterRange).capacity(), 16);
    EXPECT_EQ(DNSCache(8192, filterRange).capacity(), 8192);
}

TEST(DNSCache, EvictsExpiredEntriesFirst) {
    DNSCache cache(16, {1, 86400});
    // 16 entries; the first three expire at 103 and are gone at 200.
    for (uint32_t i = 0; i < 16; ++i)
        cache.record(answer("h" + std::to_string(i), {{v4(i), i < 3 ? 3 : 1000}}), 100);
    ASSERT_EQ(cache.entries().size(), 16u);
    cache.record(answer("new.example", {{v4(16), 1000}}), 200);
    const auto table = cache.entries();
    EXPECT_EQ(table.size(), 14u);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_FALSE(table.contains(v4(i)));
    EXPECT_EQ(cache.domain(v4(16), 200), "new.example");
    EXPECT_EQ(cache.published()->size(), 14u);
}

TEST(DNSCache, EvictsTheSoonestToExpireDownToNinetyPercent) {
    DNSCache cache(16, {1, 86400});
    for (uint32_t i = 0; i < 16; ++i) cache.record(answer("h" + std::to_string(i), {{v4(i), 100 + i}}), 0);
    cache.record(answer("new.example", {{v4(16), 5000}}), 0);
    const auto table = cache.entries();
    EXPECT_EQ(table.size(), 14u);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_FALSE(table.contains(v4(i))) << i;
    for (uint32_t i = 3; i <= 16; ++i) EXPECT_TRUE(table.contains(v4(i))) << i;
}

TEST(DNSCache, KeepsEntriesTiedAtTheThresholdWhileWithinCapacity) {
    DNSCache cache(16, {1, 86400});
    // Expiries: two at 101, five at 102, the rest later. Sorted, position 17 - 14 = 3 holds 102.
    const uint32_t ttls[] = {101, 101, 102, 102, 102, 102, 102, 200, 201, 202, 203, 204, 205, 206, 207, 208};
    for (uint32_t i = 0; i < 16; ++i) cache.record(answer("h" + std::to_string(i), {{v4(i), ttls[i]}}), 0);
    cache.record(answer("new.example", {{v4(16), 500}}), 0);
    const auto table = cache.entries();
    EXPECT_EQ(table.size(), 15u);
    EXPECT_FALSE(table.contains(v4(0)));
    EXPECT_FALSE(table.contains(v4(1)));
    for (uint32_t i = 2; i < 7; ++i) EXPECT_TRUE(table.contains(v4(i))) << i;
}

TEST(DNSCache, BurstOfTiedAnswersStaysWithinCapacity) {
    DNSCache cache(16, filterRange);
    // Every TTL is raised to the same 300 s within one second: all entries tie.
    for (uint32_t i = 0; i < 100; ++i) {
        cache.record(answer("h" + std::to_string(i), {{v4(i), 1}}), 7);
        ASSERT_LE(cache.entries().size(), 16u) << "after " << i;
        // The answer just recorded is the one its client is about to use.
        EXPECT_EQ(cache.domain(v4(i), 7), "h" + std::to_string(i));
    }
    EXPECT_GE(cache.entries().size(), 14u);  // cut to 14 whenever it passes 16

    // One answer with more addresses than the cache holds is cut to the target too.
    std::vector<std::pair<IPAddress, uint32_t>> many;
    for (uint32_t i = 100; i < 164; ++i) many.push_back({v4(i), 1});
    cache.record(answer("many.example", many), 8);
    EXPECT_EQ(cache.entries().size(), 14u);
    EXPECT_EQ(cache.published()->size(), 14u);
}

TEST(DNSCache, SharesOneDomainTextPerAnswer) {
    DNSCache cache(8192, filterRange);
    cache.record(answer("shared.example", {{v4(1), 600}, {v4(2), 600}}), 0);
    const auto table = cache.published();
    EXPECT_EQ(table->at(v4(1)).domain.get(), table->at(v4(2)).domain.get());
}

}  // namespace
}  // namespace tovrin
