#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

#include "TovrinCore/inspection/QUICInitialKeys.h"
#include "tests/inspection/Hex.h"

namespace tovrin {
namespace {

using test::fromHex;
using test::toHex;

// The keys published with both versions' packet examples, for the connection ID 8394c8f03e515708:
// the client's, and the server's, which open the server's first Initial.
TEST(QUICInitialKeys, DerivesThePublishedKeysOfBothSenders) {
    using Sender = QUICInitialKeys::Sender;
    const struct {
        QUICInitialKeys::Version version;
        Sender sender;
        const char* key;
        const char* iv;
        const char* hp;
    } cases[] = {
        {QUICInitialKeys::Version::v1, Sender::client, "1f369613dd76d5467730efcbe3b1a22d",
         "fa044b2f42a3fd3b46fb255c", "9f50449e04a0e810283a1e9933adedd2"},
        {QUICInitialKeys::Version::v2, Sender::client, "8b1a0bc121284290a29e0971b5cd045d",
         "91f73e2351d8fa91660e909f", "45b95e15235d6f45a6b19cbcb0294ba9"},
        {QUICInitialKeys::Version::v1, Sender::server, "cf3a5331653c364c88f0f379b6067e37",
         "0ac1493ca1905853b0bba03e", "c206b8d9b9f0f37644430b490eeaa314"},
        {QUICInitialKeys::Version::v2, Sender::server, "82db637861d55e1d011f19ea71d5d2a7",
         "dd13c276499c0249d3310652", "edf6d05c83121201b436e16877593c3a"},
    };
    for (const auto& c : cases) {
        auto keys = QUICInitialKeys::make(c.version, fromHex("8394c8f03e515708"), c.sender);
        ASSERT_TRUE(keys);
        EXPECT_EQ(toHex(keys->key), c.key);
        EXPECT_EQ(toHex(keys->iv), c.iv);
        EXPECT_EQ(toHex(std::span(keys->headerProtection.roundKeys()).first(16)), c.hp);
    }
}

TEST(QUICInitialKeys, ReproducesThePublishedHeaderProtectionMask) {
    auto keys = QUICInitialKeys::make(QUICInitialKeys::Version::v1, fromHex("8394c8f03e515708"));
    ASSERT_TRUE(keys);
    const auto sample = fromHex("d1b1c98dd7689fb8ec11d242b123dc9b");
    for (auto engine : {AES128::Engine::table, AES128::Engine::processor}) {
        if (!AES128::runs(engine)) continue;
        auto mask = keys->headerProtection.encrypt(sample, engine);
        ASSERT_TRUE(mask);
        EXPECT_EQ(toHex(std::span(*mask).first(5)), "437b9aec36");
        // The same from a cipher this engine keyed with the published header-protection key.
        auto own = AES128::fromKey(fromHex("9f50449e04a0e810283a1e9933adedd2"), engine);
        ASSERT_TRUE(own);
        EXPECT_EQ(own->encrypt(sample, engine), mask);
    }
}

TEST(QUICInitialKeys, DerivesForAnyConnectionIDLengthAndFromManyThreads) {
    // An empty ID is valid keying material (expected key computed with Python's hmac module).
    auto empty = QUICInitialKeys::make(QUICInitialKeys::Version::v1, {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(toHex(empty->key), "77946e94d6f58bf7e8140b50b1ad28d2");
    auto longest = QUICInitialKeys::make(QUICInitialKeys::Version::v1, std::vector<uint8_t>(20, 0xAB));
    ASSERT_TRUE(longest);
    EXPECT_NE(empty->key, longest->key);

    std::vector<std::thread> threads;
    // One byte per thread: the bits of a std::vector<bool> share bytes, so threads setting their
    // own element would race.
    std::array<bool, 4> matched{};
    for (size_t t = 0; t < matched.size(); ++t) {
        threads.emplace_back([t, &matched] {
            bool all = true;
            for (int i = 0; i < 50; ++i) {
                auto keys = QUICInitialKeys::make(QUICInitialKeys::Version::v2, fromHex("8394c8f03e515708"));
                all = all && keys && toHex(keys->key) == "8b1a0bc121284290a29e0971b5cd045d";
            }
            matched[t] = all;
        });
    }
    for (auto& thread : threads) thread.join();
    for (bool m : matched) EXPECT_TRUE(m);
}

}  // namespace
}  // namespace tovrin
