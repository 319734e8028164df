/*
 * Checks IPNetwork: parsing CIDR text into a normalised network, building one with make, testing
 * membership and subsets, and round-tripping through JSON. Each path clears the host bits and
 * bounds the prefix by the address family. A mapped IPv6 address is treated as IPv4, with its
 * prefix counted over 32 bits.
 */
#include <gtest/gtest.h>

#include <bit>
#include <optional>
#include <string>

#include "TovrinCore/values/DecodingError.h"
#include "TovrinCore/values/IPNetwork.h"

namespace tovrin {
namespace {

using json = nlohmann::json;

// Dereferences without a check, so pass only text that is known to parse; the same holds for
// network below.
IPAddress address(const char* text) {
    return *IPAddress::fromText(text);
}
IPNetwork network(const char* text) {
    return *IPNetwork::fromText(text);
}

// Host bits are cleared before printing, and a bare address gets a full-length prefix (32 or 128).
// Spaces, tabs and an em space around the text are trimmed, but line breaks are not, and no space
// may sit beside the slash. The prefix is decimal, leading zeros are allowed, and a sign, hex or
// overflow makes the text refused. For "/65" the top bit of the low half survives, which gives
// 8000 in the fifth group.
TEST(IPNetwork, TextTable) {
    const struct {
        const char* text;
        std::optional<std::string> printed;
    } cases[] = {
        {"10.1.2.3/8", "10.0.0.0/8"},
        {"10.0.0.0", "10.0.0.0/32"},
        {" 192.168.0.0/16 ", "192.168.0.0/16"},
        {"\t192.168.0.0/16\xe2\x80\x83", "192.168.0.0/16"},  // a tab and an em space
        {"\n192.168.0.0/16", std::nullopt},                  // line breaks are not trimmed
        {"192.168.0.0/16\r", std::nullopt},
        {"10.0.0.0/33", std::nullopt},
        {"10.0.0.0/32", "10.0.0.0/32"},
        {"10.0.0.0/0", "0.0.0.0/0"},
        {"10.0.0.0/", std::nullopt},
        {"10.0.0.0/8/8", std::nullopt},
        {"/8", std::nullopt},
        {"10.0.0.0/256", std::nullopt},
        {"10.0.0.0/99999999999999999999", std::nullopt},
        {"10.0.0.0 /8", std::nullopt},
        {"10.0.0.0/ 8", std::nullopt},
        {"10.0.0.0/008", "10.0.0.0/8"},
        {"10.0.0.0/+8", std::nullopt},
        {"10.0.0.0/-0", std::nullopt},
        {"10.0.0.0/0x8", std::nullopt},
        {"2001:db8::/32", "2001:db8:0:0:0:0:0:0/32"},
        {"2001:db8::1", "2001:db8:0:0:0:0:0:1/128"},
        {"2001:db8:ffff:ffff:ffff:ffff:ffff:ffff/65", "2001:db8:ffff:ffff:8000:0:0:0/65"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/1", "8000:0:0:0:0:0:0:0/1"},
        {"2001:db8::/129", std::nullopt},
        {"::ffff:a00:0/104", std::nullopt},
        {"::ffff:a00:0/8", "10.0.0.0/8"},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = IPNetwork::fromText(c.text);
        // Turns both a refusal and a parse into optional text, so one comparison reports either
        // kind of mismatch.
        EXPECT_EQ(parsed ? std::optional(parsed->description()) : std::nullopt, c.printed)
            << '"' << c.text << '"';
    }
}

// make refuses any prefix wider than the family, here 33 for IPv4 and 129 or 255 for IPv6.
TEST(IPNetwork, MakeClearsHostBitsAndChecksThePrefix) {
    EXPECT_EQ(IPNetwork::make(address("10.1.2.3"), 33), std::nullopt);
    EXPECT_EQ(IPNetwork::make(address("::1"), 129), std::nullopt);
    EXPECT_EQ(IPNetwork::make(address("::1"), 255), std::nullopt);
    // With /12 the second octet 255 keeps only its top four bits, 11110000, which is 240; that
    // gives 10.240.0.0.
    const auto v4 = IPNetwork::make(address("10.255.2.3"), 12);
    ASSERT_TRUE(v4);
    EXPECT_EQ(v4->address(), address("10.240.0.0"));
    EXPECT_EQ(v4->prefix(), 12);
    EXPECT_EQ(IPNetwork::make(address("255.255.255.255"), 0)->address(), address("0.0.0.0"));
    // These prefixes cover both ends and each side of the boundary between the two 64-bit halves.
    for (int prefix : {0, 1, 63, 64, 65, 127, 128}) {
        const auto net = IPNetwork::make(address("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), prefix);
        ASSERT_TRUE(net) << prefix;
        const IPAddress a = net->address();
        // Exactly `prefix` leading one bits remain.
        const int ones = std::popcount(a.v6High()) + std::popcount(a.v6Low());
        EXPECT_EQ(ones, prefix);
        // The low half can hold leading ones only once the prefix passes 64.
        EXPECT_EQ(std::countl_one(a.v6High()) + (prefix > 64 ? std::countl_one(a.v6Low()) : 0), prefix);
    }
}

TEST(IPNetwork, ContainsAndSubsets) {
    const IPNetwork all4 = network("0.0.0.0/0");
    const IPNetwork all6 = network("::/0");
    // The mapped address counts as IPv4, so the IPv4 catch-all holds it and the IPv6 one does not.
    for (const char* text : {"0.0.0.0", "10.0.0.1", "255.255.255.255", "::ffff:a00:1"}) {
        EXPECT_TRUE(all4.contains(address(text))) << text;
        EXPECT_FALSE(all6.contains(address(text))) << text;
    }
    // "::a00:1" is an IPv4-compatible form and stays IPv6, so only the IPv6 catch-all holds it.
    for (const char* text : {"::", "::1", "2001:db8::1", "ffff::", "::a00:1"}) {
        EXPECT_TRUE(all6.contains(address(text))) << text;
        EXPECT_FALSE(all4.contains(address(text))) << text;
    }
    const IPNetwork ten = network("10.0.0.0/8");
    EXPECT_TRUE(ten.contains(address("10.255.255.255")));
    EXPECT_FALSE(ten.contains(address("11.0.0.0")));
    EXPECT_TRUE(network("10.0.0.1").contains(address("10.0.0.1")));
    EXPECT_FALSE(network("10.0.0.1").contains(address("10.0.0.2")));
    // Prefix /33 tests the top bit of the third group: it is clear in 7fff and set in 8000.
    EXPECT_TRUE(network("2001:db8::/33").contains(address("2001:db8:7fff::1")));
    EXPECT_FALSE(network("2001:db8::/33").contains(address("2001:db8:8000::1")));
    EXPECT_FALSE(network("::/96").contains(address("10.0.0.1")));  // an IPv6 network with a prefix <= 32

    // isSubset holds for a network and itself, fails from wider to narrower, and fails across
    // families.
    const IPNetwork sub = network("10.1.0.0/16");
    EXPECT_TRUE(sub.isSubset(ten));
    EXPECT_TRUE(sub.isSubset(sub));
    EXPECT_FALSE(ten.isSubset(sub));
    EXPECT_FALSE(network("11.1.0.0/16").isSubset(ten));
    EXPECT_FALSE(network("10.0.0.0/8").isSubset(all6));
    EXPECT_FALSE(network("::/8").isSubset(all4));
    EXPECT_TRUE(network("2001:db8::/48").isSubset(network("2001:db8::/32")));
}

// fromJSON reads a string and clears its host bits, and toJSON writes the normalised text.
TEST(IPNetwork, JSONForm) {
    const IPNetwork read = IPNetwork::fromJSON(json("10.1.2.3/8"));
    EXPECT_EQ(read, network("10.0.0.0/8"));
    EXPECT_EQ(read.toJSON(), json("10.0.0.0/8"));
    EXPECT_EQ(IPNetwork::fromJSON(network("2001:db8::/32").toJSON()), network("2001:db8::/32"));

    // ADD_FAILURE runs only if fromJSON returns instead of throwing.
    try {
        IPNetwork::fromJSON(json("x"));
        ADD_FAILURE() << "read x";
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted);
        EXPECT_EQ(error.description(), "not an IP network");
    }
    // Non-string JSON is refused too; these lines check only the exception type, not the kind.
    EXPECT_THROW(IPNetwork::fromJSON(json(8)), DecodingError);
    EXPECT_THROW(IPNetwork::fromJSON(json::object()), DecodingError);
}

}  // namespace
}  // namespace tovrin
