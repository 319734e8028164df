/*
 * Checks the AES-128 cipher against known answers and against OpenSSL's AES-128, running each
 * parameterized case once per engine. The fixture builds the cipher with AES128::fromKey for the
 * current engine and passes that engine to encrypt as well, so both key expansion and encryption
 * go through it. A case is skipped when AES128::runs reports its engine unusable. A separate test
 * expands a key with one engine and encrypts with the other.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <memory>
#include <random>
#include <vector>

#include "TovrinCore/inspection/AES128.h"
#include "tests/inspection/Hex.h"

namespace tovrin {
namespace {

using test::fromHex;
using test::toHex;
using Engine = AES128::Engine;

// Every case runs on the table engine and, where the processor has AES instructions, on them.
class AES128Engines : public ::testing::TestWithParam<Engine> {
  protected:
    void SetUp() override {
        if (!AES128::runs(GetParam())) GTEST_SKIP() << "this processor has no AES instructions";
    }
    std::optional<AES128> cipher(std::span<const uint8_t> key) const {
        return AES128::fromKey(key, GetParam());
    }
};

// The empty first argument drops the instance prefix, and the generator names the instances table
// and processor, so a failing case names its engine.
INSTANTIATE_TEST_SUITE_P(, AES128Engines, ::testing::Values(Engine::table, Engine::processor),
                         [](const auto& info) {
                             return info.param == Engine::table ? "table" : "processor";
                         });

TEST_P(AES128Engines, EncryptsTheStandardExampleBlock) {
    auto aes = cipher(fromHex("000102030405060708090a0b0c0d0e0f"));
    ASSERT_TRUE(aes);
    auto out = aes->encrypt(fromHex("00112233445566778899aabbccddeeff"), GetParam());
    ASSERT_TRUE(out);
    EXPECT_EQ(toHex(*out), "69c4e0d86a7b0430d8cdb78070b4c55a");
}

TEST_P(AES128Engines, ExpandsTheKeyAsTheStandardShows) {
    // Key expansion example of the AES standard: 2b7e1516..., last round key d014f9a8...
    auto aes = cipher(fromHex("2b7e151628aed2a6abf7158809cf4f3c"));
    ASSERT_TRUE(aes);
    // roundKeys holds the expanded key as consecutive 16-byte round keys, so bytes 16..31 are the
    // first key derived from the cipher key and bytes 160..175 the tenth and last.
    const auto& keys = aes->roundKeys();
    EXPECT_EQ(toHex(std::span(keys).subspan(16, 16)), "a0fafe1788542cb123a339392a6c7605");
    EXPECT_EQ(toHex(std::span(keys).subspan(160, 16)), "d014f9a8c9ee2589e13f0cc8b6630ca6");
    auto out = aes->encrypt(fromHex("3243f6a8885a308d313198a2e0370734"), GetParam());
    ASSERT_TRUE(out);
    EXPECT_EQ(toHex(*out), "3925841d02dc09fbdc118597196a0b32");
}

TEST_P(AES128Engines, RefusesWrongLengths) {
    // Only a 16-byte key or block is accepted: 15, 17 or 0 bytes give an empty optional.
    EXPECT_FALSE(cipher(std::vector<uint8_t>(15)));
    EXPECT_FALSE(cipher(std::vector<uint8_t>(17)));
    EXPECT_FALSE(cipher({}));
    auto aes = cipher(std::vector<uint8_t>(16));
    ASSERT_TRUE(aes);
    EXPECT_FALSE(aes->encrypt(std::vector<uint8_t>(15), GetParam()));
    EXPECT_FALSE(aes->encrypt(std::vector<uint8_t>(17), GetParam()));
    // All-zero key and block: the first known-answer vector of the AES test suites.
    auto out = aes->encrypt(std::vector<uint8_t>(16), GetParam());
    ASSERT_TRUE(out);
    EXPECT_EQ(toHex(*out), "66e94bd4ef8a2c3b884cfa59ca342b2e");
}

// Random keys and blocks against the crypto library's AES-128, which every round constant and
// table entry must agree with.
TEST_P(AES128Engines, AgreesWithTheCryptoLibraryOnRandomKeys) {
    // The fixed seed repeats the same 200 keys and blocks on every run; each byte keeps the low
    // eight bits of one 32-bit draw.
    std::mt19937 random(20240601);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ecb(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    std::vector<uint8_t> key(16), block(16);
    for (int i = 0; i < 200; ++i) {
        for (auto& byte : key) byte = static_cast<uint8_t>(random());
        for (auto& byte : block) byte = static_cast<uint8_t>(random());
        // EVP_EncryptUpdate may write up to the input length plus a block less one byte, hence
        // room for 32, but only the first 16 bytes are the block's ciphertext.
        uint8_t expected[32];
        int written = 0;
        // Re-initializing the one context with each new key reuses it; ECB takes no IV, hence the
        // null.
        ASSERT_EQ(EVP_EncryptInit_ex(ecb.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr), 1);
        ASSERT_EQ(EVP_EncryptUpdate(ecb.get(), expected, &written, block.data(), 16), 1);
        auto aes = cipher(key);
        ASSERT_TRUE(aes);
        auto out = aes->encrypt(block, GetParam());
        ASSERT_TRUE(out);
        ASSERT_EQ(toHex(*out), toHex(std::span(expected, 16))) << "key " << toHex(key);
    }
}

TEST(AES128, EnginesShareTheirExpandedKeys) {
    if (!AES128::runs(Engine::processor)) GTEST_SKIP() << "this processor has no AES instructions";
    EXPECT_EQ(AES128::fastest(), Engine::processor);
    const auto key = fromHex("000102030405060708090a0b0c0d0e0f");
    auto byTable = AES128::fromKey(key, Engine::table);
    auto byProcessor = AES128::fromKey(key, Engine::processor);
    ASSERT_TRUE(byTable && byProcessor);
    // Both engines must expand a key to the same bytes, and each must encrypt with the other's
    // expansion to the same block, here with the key as plaintext.
    EXPECT_EQ(byTable->roundKeys(), byProcessor->roundKeys());
    EXPECT_EQ(byTable->encrypt(key, Engine::processor), byProcessor->encrypt(key, Engine::table));
}

}  // namespace
}  // namespace tovrin
