/*
 * Checks how IPAddress is built from raw bytes and from text, how it prints, how it sorts
 * addresses into loopback and local networks, and how it hashes. An IPv4-mapped IPv6 address is
 * expected to become the plain IPv4 value in every path: equality, printing, classification and
 * hashing. Other IPv6 forms, including the IPv4-compatible one, stay IPv6.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "TovrinCore/values/IPAddress.h"

namespace tovrin {
namespace {

// Takes the vector by value so that each case can pass a brace list of bytes directly.
std::optional<IPAddress> fromBytes(std::vector<uint8_t> bytes) {
    return IPAddress::fromBytes(bytes);
}

// Folds a refused parse into nullopt, so one optional column can hold both the printed forms and
// the refusals.
std::optional<std::string> printed(std::string_view text) {
    auto address = IPAddress::fromText(text);
    if (!address) return std::nullopt;
    return address->description();
}

TEST(IPAddress, FromBytes) {
    // These lengths surround the only two accepted sizes, 4 and 16 bytes; each of them must be
    // refused.
    for (size_t count : {0, 1, 3, 5, 15, 17}) {
        EXPECT_EQ(fromBytes(std::vector<uint8_t>(count, 1)), std::nullopt) << count;
    }
    const auto v4 = fromBytes({192, 0, 2, 1});
    ASSERT_TRUE(v4);
    EXPECT_TRUE(v4->isV4());
    // The first byte becomes the most significant one, so 192, 0, 2, 1 reads as 0xC0000201.
    EXPECT_EQ(v4->v4Value(), 0xC0000201u);

    // Ten zero bytes followed by ff ff mark an IPv4-mapped address, which must equal the four-byte
    // form.
    const auto mapped = fromBytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1});
    EXPECT_EQ(mapped, v4);
    // Twelve zero bytes lack the ffff marker, so the address stays IPv6 and prints as eight
    // groups.
    const auto compatible = fromBytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 192, 0, 2, 1});
    ASSERT_TRUE(compatible);
    EXPECT_TRUE(compatible->isV6());
    EXPECT_EQ(compatible->description(), "0:0:0:0:0:0:c000:201");
    // Only the exact mapped prefix maps: a 1 bit anywhere in the first 80 bits keeps IPv6.
    EXPECT_TRUE(fromBytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0xff, 192, 0, 2, 1})->isV6());
    // Here ff fe stands where ff ff should be, which is enough to keep the address IPv6.
    EXPECT_TRUE(fromBytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xfe, 192, 0, 2, 1})->isV6());

    const auto v6 = fromBytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    ASSERT_TRUE(v6);
    // v6High holds the first eight bytes, most significant first, and v6Low holds the last eight.
    EXPECT_EQ(v6->v6High(), 0x20010db800000000ULL);
    EXPECT_EQ(v6->v6Low(), 1u);
    // Addresses of different families never compare equal.
    EXPECT_NE(*v6, *v4);
}

// IPv6 output always writes all eight groups in lower-case hex with leading zeros dropped and no
// compression; a mapped address prints as dotted IPv4. Input allows a single "::" only where it
// replaces at least one group. It refuses groups of more than four digits, signs, an embedded
// dotted quad, a zone suffix and any surrounding space.
TEST(IPAddress, TextTable) {
    const struct {
        const char* text;
        std::optional<std::string> printed;
    } cases[] = {
        {"::ffff:c000:201", "192.0.2.1"},
        {"::", "0:0:0:0:0:0:0:0"},
        {"::1", "0:0:0:0:0:0:0:1"},
        {"1::", "1:0:0:0:0:0:0:0"},
        {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
        {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
        {"2001:DB8::1", "2001:db8:0:0:0:0:0:1"},
        {"0000:00:0::0FfF", "0:0:0:0:0:0:0:fff"},
        {"1:2:3:4:5:6:7:8::", std::nullopt},
        {"::1:2:3:4:5:6:7:8", std::nullopt},
        {"1:2:3:4:5:6:7", std::nullopt},
        {"1:2:3:4:5:6:7:8:9", std::nullopt},
        {"1::2::3", std::nullopt},
        {":::", std::nullopt},
        {":1::", std::nullopt},
        {"1::2:", std::nullopt},
        {":", std::nullopt},
        {"abcde::", std::nullopt},
        {"g::", std::nullopt},
        {"+1::", std::nullopt},
        {"::ffff:192.0.2.1", std::nullopt},
        {"fe80::1%en0", std::nullopt},
        {" ::1", std::nullopt},
        {"1.2.3.4", "1.2.3.4"},
        {"0.0.0.0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
        {"01.002.3.4", "1.2.3.4"},
        {"010.0.0.1", "10.0.0.1"},
        {"1.2.3", std::nullopt},
        {"1.2.3.4.", std::nullopt},
        {"1..3.4", std::nullopt},
        {"256.1.1.1", std::nullopt},
        {"0001.2.3.4", std::nullopt},
        {" 1.2.3.4", std::nullopt},
        {"1.2.3.4 ", std::nullopt},
        {"+1.2.3.4", std::nullopt},
        {"1.+2.3.4", std::nullopt},
        {"-0.2.3.4", std::nullopt},
        {"1.2.3.4:80", std::nullopt},
        {"0x1.2.3.4", std::nullopt},
        {"", std::nullopt},
    };
    // IPv4 octets take one to three decimal digits, and a leading zero never means octal, so "010"
    // is 10. A four-digit octet is refused even when its value fits, and so are a value above 255,
    // a sign, a hex prefix and a port.
    for (const auto& c : cases) EXPECT_EQ(printed(c.text), c.printed) << '"' << c.text << '"';
}

TEST(IPAddress, LoopbackAndLocalNetwork) {
    const struct {
        const char* text;
        bool loopback;
        bool local;
    } cases[] = {
        {"127.0.0.1", true, false},      {"127.255.255.255", true, false}, {"126.255.255.255", false, false},
        {"10.0.0.1", false, true},       {"11.0.0.1", false, false},       {"172.16.0.1", false, true},
        {"172.31.255.255", false, true}, {"172.15.255.255", false, false}, {"172.32.0.0", false, false},
        {"192.168.1.1", false, true},    {"192.169.0.1", false, false},    {"169.254.1.1", false, true},
        {"224.0.0.1", false, true},      {"255.255.255.255", false, true}, {"223.255.255.255", false, false},
        {"100.64.0.1", false, false},    {"8.8.8.8", false, false},        {"::1", true, false},
        {"::2", false, false},           {"fe80::1", false, true},         {"febf::1", false, true},
        {"fec0::1", false, false},       {"fd00::1", false, true},         {"fc00::1", false, true},
        {"fe00::1", false, false},       {"ff02::1", false, true},         {"2001:db8::1", false, false},
        {"::ffff:7f00:1", true, false},  {"::ffff:a00:1", false, true},
    };
    // ASSERT stops the test at the first text that fails to parse, because the checks below need
    // an address to dereference.
    for (const auto& c : cases) {
        const auto address = IPAddress::fromText(c.text);
        ASSERT_TRUE(address) << c.text;
        EXPECT_EQ(address->isLoopback(), c.loopback) << c.text;
        EXPECT_EQ(address->isLocalNetwork(), c.local) << c.text;
    }
}

// The five texts make only three values: the dotted and mapped forms are one, the compressed and
// full IPv4-compatible forms are a second, and "::" is a third.
TEST(IPAddress, HashesByValue) {
    absl::flat_hash_set<IPAddress, KeyedHash> set;
    for (const char* text : {"192.0.2.1", "::ffff:c000:201", "::c000:201", "0:0:0:0:0:0:c000:201", "::"}) {
        set.insert(*IPAddress::fromText(text));
    }
    EXPECT_EQ(set.size(), 3u);
    // A value built straight from the 32-bit number finds the entry inserted from the text.
    EXPECT_TRUE(set.contains(IPAddress::v4(0xC0000201)));
}

}  // namespace
}  // namespace tovrin
