/*
 * Checks ByteReader, a cursor over a byte sequence that reads big-endian integers of one to four
 * bytes and QUIC variable-length integers, and that skips, takes views and splits off child
 * readers. A read either succeeds and advances, or returns nothing and leaves the position where
 * it was. Positions are indices into the outer sequence, also for child readers and readers over a
 * range.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "TovrinCore/inspection/ByteReader.h"

namespace tovrin {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(ByteReader, EmptyInputAnswersNothingButZeroCounts) {
    Bytes none;
    ByteReader reader(none);
    EXPECT_TRUE(reader.isAtEnd());
    EXPECT_EQ(reader.remaining(), 0);
    EXPECT_EQ(reader.u8(), std::nullopt);
    EXPECT_EQ(reader.quicVarint(), std::nullopt);
    // Counts of zero succeed even at the end, take giving an empty view, while skip(1) fails and
    // the position stays 0.
    EXPECT_TRUE(reader.skip(0));
    auto empty = reader.take(0);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
    EXPECT_FALSE(reader.skip(1));
    EXPECT_EQ(reader.position(), 0);
}

TEST(ByteReader, ReadsBigEndianAndFailedReadsDoNotMove) {
    const Bytes bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xFF, 0xFE, 0xFD, 0xFC};
    ByteReader reader(bytes);
    EXPECT_EQ(reader.u8(), 0x01);
    EXPECT_EQ(reader.u16(), 0x0203);
    EXPECT_EQ(reader.position(), 3);
    EXPECT_EQ(reader.u32(), 0x0405'06FFu);
    EXPECT_EQ(reader.remaining(), 3);
    // Three bytes left: the wide read fails in place, the narrower one still fits.
    EXPECT_EQ(reader.u32(), std::nullopt);
    EXPECT_EQ(reader.position(), 7);
    EXPECT_EQ(reader.u24(), 0xFEFDFC);
    EXPECT_TRUE(reader.isAtEnd());
    EXPECT_EQ(reader.u16(), std::nullopt);
    EXPECT_EQ(reader.u8(), std::nullopt);

    ByteReader top(bytes);
    ASSERT_TRUE(top.skip(6));
    EXPECT_EQ(top.u32(), 0xFFFEFDFCu);  // no sign extension of high bytes
}

TEST(ByteReader, ReadsQuicVariableLengthIntegers) {
    // The two high bits of the first byte choose a length of 1, 2, 4 or 8 bytes and the rest start
    // the value: 0x25 is one byte worth 37, 0x7B 0xBD two bytes worth 0x3BBD = 15293, and eight
    // 0xFF bytes give 2^62 - 1. A length the input cannot supply fails at position 0.
    const struct {
        Bytes bytes;
        std::optional<uint64_t> value;
        int64_t position;
    } cases[] = {
        {{0x25}, 37, 1},
        {{0x40, 0x05}, 5, 2},  // not the shortest form, still read
        {{0x40}, std::nullopt, 0},
        {{0xC0, 0, 0, 0, 0, 0, 0, 0x01}, 1, 8},
        {{0xC0, 0, 0, 0, 0, 0, 0}, std::nullopt, 0},
        // Examples of RFC 9000, appendix A.1.
        {{0xC2, 0x19, 0x7C, 0x5E, 0xFF, 0x14, 0xE8, 0x8C}, 151288809941952652ULL, 8},
        {{0x9D, 0x7F, 0x3E, 0x7D}, 494878333, 4},
        {{0x7B, 0xBD}, 15293, 2},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, (uint64_t{1} << 62) - 1, 8},
    };
    for (const auto& c : cases) {
        ByteReader reader(c.bytes);
        EXPECT_EQ(reader.quicVarint(), c.value) << "first byte " << int(c.bytes[0]);
        EXPECT_EQ(reader.position(), c.position);
    }
}

TEST(ByteReader, SubReadersAndViewsKeepOuterIndices) {
    Bytes bytes(16);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
    ByteReader reader(bytes);
    ASSERT_TRUE(reader.skip(10));
    // sub(4) gives a child bytes 10..13 at their outer indices and moves the parent past them, to
    // 14.
    auto child = reader.sub(4);
    ASSERT_TRUE(child.has_value());
    EXPECT_EQ(child->position(), 10);
    EXPECT_EQ(child->remaining(), 4);
    EXPECT_EQ(reader.position(), 14);
    EXPECT_EQ(child->u16(), 0x0A0B);
    EXPECT_EQ(child->position(), 12);
    // The child ends where its bytes end, although the parent's bytes go on.
    EXPECT_EQ(child->u24(), std::nullopt);
    auto view = child->take(2);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->data(), bytes.data() + 12);  // shared, not copied
    EXPECT_TRUE(child->isAtEnd());

    // A reader over part of a sequence starts at that part's index.
    ByteReader part(bytes, 3, 6);
    EXPECT_EQ(part.position(), 3);
    EXPECT_EQ(part.remaining(), 3);
    EXPECT_EQ(part.u24(), 0x030405);
    EXPECT_EQ(part.u8(), std::nullopt);
}

TEST(ByteReader, RefusesNegativeAndOversizedCountsWithoutMoving) {
    const Bytes bytes = {1, 2, 3};
    ByteReader reader(bytes);
    ASSERT_TRUE(reader.skip(1));
    // After one of three bytes is skipped, two remain: negative counts, counts above two and the
    // int64 extremes are all refused with the position still 1.
    EXPECT_EQ(reader.take(-1), std::nullopt);
    EXPECT_FALSE(reader.skip(-1));
    EXPECT_EQ(reader.sub(-1), std::nullopt);
    EXPECT_EQ(reader.take(3), std::nullopt);
    EXPECT_FALSE(reader.skip(3));
    EXPECT_EQ(reader.sub(3), std::nullopt);
    EXPECT_EQ(reader.take(INT64_MAX), std::nullopt);
    EXPECT_FALSE(reader.skip(INT64_MIN));
    EXPECT_EQ(reader.position(), 1);
    auto rest = reader.sub(2);
    ASSERT_TRUE(rest.has_value());
    EXPECT_TRUE(reader.isAtEnd());
    EXPECT_EQ(rest->remaining(), 2);
}

}  // namespace
}  // namespace tovrin
