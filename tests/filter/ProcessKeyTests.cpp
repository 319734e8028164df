/*
 * Tests how audit-token bytes become a ProcessKey and an owner user id. Tokens are laid out by
 * hand with words 1, 5 and 7 set and every other byte filled. The tests check the key's process id
 * and version, its hash, ownerUID's mapping of the effective user, and tokens of the wrong length.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "TovrinFilter/OwnerUID.h"
#include "TovrinFilter/ProcessKey.h"

namespace tovrin {
namespace {

// A token laid out by hand: eight little-endian words, word i at bytes 4i to 4i+3.
std::vector<uint8_t> token(uint32_t word1, uint32_t word5, uint32_t word7, size_t length = 32) {
    // Non-zero filler makes a reading of any word other than 1, 5 or 7 show up in the results.
    std::vector<uint8_t> bytes(length, 0xEE);  // the other words must not matter
    auto put = [&](size_t index, uint32_t value) {
        // The bound on length lets a short token keep only the bytes of a word that fit.
        for (size_t i = 0; i < 4 && 4 * index + i < length; ++i) bytes[4 * index + i] = (value >> (8 * i)) & 0xFF;
    };
    put(1, word1);
    put(5, word5);
    put(7, word7);
    return bytes;
}

TEST(ProcessKeyTests, ReadsProcessIdAndVersionFromWordsFiveAndSeven) {
    const auto key = ProcessKey::fromAuditToken(token(501, 0x01020304, 0xA0B0C0D0));
    ASSERT_TRUE(key);
    EXPECT_EQ(key->pid, 0x01020304u);
    EXPECT_EQ(key->pidVersion, 0xA0B0C0D0u);
    // Byte 20 is the least significant byte of the process id.
    std::vector<uint8_t> bytes(32, 0);
    bytes[20] = 7;
    // Bytes 28 and 31 are the low and high bytes of word 7, which reads as 0x80000001.
    bytes[28] = 1;
    bytes[31] = 0x80;
    EXPECT_EQ(ProcessKey::fromAuditToken(bytes), (ProcessKey{7, 0x80000001u}));
}

TEST(ProcessKeyTests, TokensOfAnotherLengthGiveNoKey) {
    for (size_t length : {0u, 31u, 33u, 64u}) {
        EXPECT_FALSE(ProcessKey::fromAuditToken(token(501, 42, 1, length))) << length;
    }
}

TEST(ProcessKeyTests, AReusedProcessIdIsAnotherKey) {
    const auto first = ProcessKey::fromAuditToken(token(501, 42, 1));
    const auto second = ProcessKey::fromAuditToken(token(501, 42, 2));
    EXPECT_NE(first, second);
    KeyedHash hash;
    EXPECT_NE(hash(*first), hash(*second));
    // That token differs only in word 1, so an equal hash shows word 1 is no part of the key.
    EXPECT_EQ(hash(*first), hash(*ProcessKey::fromAuditToken(token(0, 42, 1))));  // the owner is no part of it
}

TEST(ProcessKeyTests, OwnerIsAPersonsUserIdOrTheSystem) {
    struct Case {
        uint32_t effectiveUser;
        uint32_t owner;
    };
    // Tested values 0 and 500 give 0, values from 501 up to 0xFFFFFEFF keep their value, and
    // values from 0xFFFFFF00 up give 0.
    for (const Case& c : std::vector<Case>{{0, 0},
                                           {500, 0},
                                           {501, 501},
                                           {1000, 1000},
                                           {0xFFFFFEFF, 0xFFFFFEFF},
                                           {0xFFFFFF00, 0},
                                           {0xFFFFFFFE, 0},
                                           {0xFFFFFFFF, 0}}) {
        const auto bytes = token(c.effectiveUser, 42, 1);
        EXPECT_EQ(ownerUID(std::span<const uint8_t>(bytes)), c.owner) << c.effectiveUser;
    }
    // A missing token, or one of 31 or 33 bytes, falls back to 0.
    EXPECT_EQ(ownerUID(std::nullopt), 0u);
    for (size_t length : {31u, 33u}) {
        const auto bytes = token(1000, 42, 1, length);
        EXPECT_EQ(ownerUID(std::span<const uint8_t>(bytes)), 0u) << length;
    }
}

}  // namespace
}  // namespace tovrin
