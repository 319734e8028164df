#include <gtest/gtest.h>

#include "TovrinCore/inspection/AES128.h"
#include "tests/inspection/Hex.h"

namespace tovrin {
namespace {

using test::fromHex;
using test::toHex;

TEST(AES128, EncryptsTheStandardExampleBlock) {
    auto cipher = AES128::fromKey(fromHex("000102030405060708090a0b0c0d0e0f"));
    ASSERT_TRUE(cipher);
    auto out = cipher->encrypt(fromHex("00112233445566778899aabbccddeeff"));
    ASSERT_TRUE(out);
    EXPECT_EQ(toHex(*out), "69c4e0d86a7b0430d8cdb78070b4c55a");
}

TEST(AES128, ExpandsTheKeyAsTheStandardShows) {
    // Key expansion example of the AES standard: 2b7e1516..., last round key d014f9a8...
    auto cipher = AES128::fromKey(fromHex("2b7e151628aed2a6abf7158809cf4f3c"));
    ASSERT_TRUE(cipher);
    const auto& keys = cipher->roundKeys();
    EXPECT_EQ(toHex(std::span(keys).subspan(16, 16)), "a0fafe1788542cb123a339392a6c7605");
    EXPECT_EQ(toHex(std::span(keys).subspan(160, 16)), "d014f9a8c9ee2589e13f0cc8b6630ca6");
    auto out = cipher->encrypt(fromHex("3243f6a8885a308d313198a2e0370734"));
    ASSERT_TRUE(out);
    EXPECT_EQ(toHex(*out), "3925841d02dc09fbdc118597196a0b32");
}

TEST(AES128, RefusesWrongLengths) {
    EXPECT_FALSE(AES128::fromKey(std::vector<uint8_t>(15)));
    EXPECT_FALSE(AES128::fromKey(std::vector<uint8_t>(17)));
    EXPECT_FALSE(AES128::fromKey({}));
    auto cipher = AES128::fromKey(std::vector<uint8_t>(16));
    ASSERT_TRUE(cipher);
    EXPECT_FALSE(cipher->encrypt(std::vector<uint8_t>(15)));
    EXPECT_FALSE(cipher->encrypt(std::vector<uint8_t>(17)));
    // All-zero key and block: the first known-answer vector of the AES test suites.
    auto out = cipher->encrypt(std::vector<uint8_t>(16));
    ASSERT_TRUE(out);
    EXPECT_EQ(toHex(*out), "66e94bd4ef8a2c3b884cfa59ca342b2e");
}

}  // namespace
}  // namespace tovrin
