#include <gtest/gtest.h>

#include <set>
#include <string>

#include "TovrinCore/values/UUID.h"

namespace tovrin {
namespace {

TEST(UUID, TextRoundTripsInUpperCaseAndReadsEitherCase) {
    // The namespace identifier for DNS names from RFC 4122, appendix C.
    const auto uuid = UUID::fromText("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    ASSERT_TRUE(uuid.has_value());
    EXPECT_EQ(uuid->bytes[0], 0x6B);
    EXPECT_EQ(uuid->bytes[15], 0xC8);
    EXPECT_EQ(uuid->text(), "6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
    EXPECT_EQ(UUID::fromText(uuid->text()), uuid);
}

TEST(UUID, RejectsEverythingButTheStandardForm) {
    for (const char* text : {
             "",
             "6ba7b810-9dad-11d1-80b4-00c04fd430c",     // one digit short
             "6ba7b810-9dad-11d1-80b4-00c04fd430c8a",   // one digit long
             "6ba7b8109dad11d180b400c04fd430c8",        // no hyphens
             "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",  // braces
             "6ba7b810-9dad-11d1-80b4_00c04fd430c8",    // wrong separator
             "6ba7b81-09dad-11d1-80b4-00c04fd430c8",    // hyphen out of place
             "6ba7b810-9dad-11d1-80b4-00c04fd430cg",    // not hexadecimal
             " 6ba7b810-9dad-11d1-80b4-00c04fd430c",    // space
         }) {
        EXPECT_FALSE(UUID::fromText(text).has_value()) << text;
    }
}

TEST(UUID, RandomIdentifiersAreVersionFourAndDistinct) {
    std::set<UUID> seen;
    for (int i = 0; i < 64; ++i) {
        const UUID uuid = UUID::random();
        EXPECT_EQ(uuid.bytes[6] >> 4, 4);
        EXPECT_EQ(uuid.bytes[8] & 0xC0, 0x80);
        EXPECT_EQ(uuid.text()[14], '4');
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace tovrin
