#include <gtest/gtest.h>

#include <string>

#include "TovrinCore/values/SipHasher.h"

namespace tovrin {
namespace {

// The reference vectors of SipHash-2-4 (the authors' paper, appendix A, and vectors.h of the
// reference implementation): key 00 01 .. 0f, message 00 01 .. (n-1), output read little-endian.
TEST(SipHasher, MatchesReferenceVectors) {
    SipHasher::Key key;
    for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i);
    const struct {
        size_t length;
        uint64_t expected;
    } vectors[] = {
        {0, 0x726fdb47dd0e0e31ULL},  {1, 0x74f839c593dc67fdULL},  {2, 0x0d6c8009d9a94f5aULL},
        {3, 0x85676696d7fb7e2dULL},  {7, 0xab0200f58b01d137ULL},  {8, 0x93f5f5799a932462ULL},
        {15, 0xa129ca6149be45e5ULL}, {16, 0x3f2acc7f57c29bdbULL}, {63, 0x958a324ceb064572ULL},
    };
    for (const auto& vector : vectors) {
        SipHasher hasher(key);
        for (size_t i = 0; i < vector.length; ++i) hasher.add(static_cast<uint8_t>(i));
        EXPECT_EQ(hasher.finish(), vector.expected) << "length " << vector.length;
    }
}

TEST(SipHasher, FinishLeavesStateAndProcessKeyIsStable) {
    SipHasher a;
    a.add(std::string_view("example"));
    const uint64_t first = a.finish();
    EXPECT_EQ(a.finish(), first);
    SipHasher b;
    b.add(std::string_view("example"));
    EXPECT_EQ(b.finish(), first);
    EXPECT_EQ(&SipHasher::processKey(), &SipHasher::processKey());
}

TEST(KeyedHash, SeparatesConcatenations) {
    KeyedHash hash;
    EXPECT_EQ(hash(std::string("abc")), hash(std::string_view("abc")));
    EXPECT_NE(hash(std::string("ab")), hash(std::string("abc")));
}

}  // namespace
}  // namespace tovrin
