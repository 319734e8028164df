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

// The SipHash-1-3 vectors of the same construction, as published with Rust's standard library.
TEST(SipHasher, OneThreeMatchesReferenceVectors) {
    SipHasher13::Key key;
    for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i);
    const struct {
        size_t length;
        uint64_t expected;
    } vectors[] = {
        {0, 0xabac0158050fc4dcULL},  {1, 0xc9f49bf37d57ca93ULL},  {2, 0x82cb9b024dc7d44dULL},
        {3, 0x8bf80ab8e7ddf7fbULL},  {7, 0xd3927d989bb11140ULL},  {8, 0x369095118d299a8eULL},
        {15, 0xd320d86d2a519956ULL}, {16, 0xcc4fdd1a7d908b66ULL}, {63, 0x9d199062b7bbb3a8ULL},
    };
    for (const auto& vector : vectors) {
        SipHasher13 hasher(key);
        for (size_t i = 0; i < vector.length; ++i) hasher.add(static_cast<uint8_t>(i));
        EXPECT_EQ(hasher.finish(), vector.expected) << "length " << vector.length;
    }
}

// Feeding whole words and a tail must give what feeding the same bytes one by one gives.
TEST(SipHasher, WordsAndTailEqualSingleBytes) {
    SipHasher::Key key;
    for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i);
    for (size_t length = 0; length < 40; ++length) {
        SipHasher bytewise(key), wordwise(key);
        uint64_t word = 0;
        for (size_t i = 0; i < length; ++i) {
            bytewise.add(static_cast<uint8_t>(i * 7));
            word |= uint64_t{static_cast<uint8_t>(i * 7)} << (8 * (i % 8));
            if (i % 8 == 7) {
                wordwise.addWord(word);
                word = 0;
            }
        }
        wordwise.addTail(word, static_cast<unsigned>(length % 8));
        EXPECT_EQ(wordwise.finish(), bytewise.finish()) << "length " << length;
        // Bytes added after a tail continue it.
        bytewise.add(0xAB);
        wordwise.add(0xAB);
        EXPECT_EQ(wordwise.finish(), bytewise.finish()) << "length " << length + 1;
    }
}

// Texts and 64-bit values, added after any number of bytes already taken, must give what adding
// their bytes one by one gives.
TEST(SipHasher, TextsAndValuesEqualSingleBytes) {
    SipHasher::Key key;
    for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i + 100);
    std::string text;
    for (int i = 0; i < 40; ++i) text.push_back(static_cast<char>(0x80 + i * 11));
    for (size_t before = 0; before < 9; ++before) {
        for (size_t length = 0; length <= text.size(); ++length) {
            SipHasher bytewise(key), whole(key);
            for (size_t i = 0; i < before; ++i) {
                bytewise.add(static_cast<uint8_t>(i));
                whole.add(static_cast<uint8_t>(i));
            }
            for (size_t i = 0; i < length; ++i) bytewise.add(static_cast<uint8_t>(text[i]));
            whole.add(std::string_view(text).substr(0, length));
            ASSERT_EQ(whole.finish(), bytewise.finish()) << before << " then " << length;

            const uint64_t value = 0x0123456789ABCDEFULL * (length + 1);
            for (int i = 0; i < 8; ++i) bytewise.add(static_cast<uint8_t>(value >> (8 * i)));
            whole.addU64(value);
            ASSERT_EQ(whole.finish(), bytewise.finish()) << before << " then " << length << " and a value";
        }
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
