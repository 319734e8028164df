#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "TovrinPlatform/replay/StreamReassembler.h"

namespace tovrin {
namespace {

using Bytes = std::vector<uint8_t>;

// What a reassembler hands on: pieces of the stream with their offsets.
struct Output {
    struct Piece {
        uint64_t offset;
        Bytes bytes;
        friend bool operator==(const Piece&, const Piece&) = default;
    };
    std::vector<Piece> pieces;

    auto sink() {
        return [this](uint64_t offset, std::span<const uint8_t> bytes) {
            pieces.push_back({offset, Bytes(bytes.begin(), bytes.end())});
        };
    }
    // The pieces joined, checking that each starts where the one before ended.
    Bytes joined() const {
        Bytes all;
        for (const Piece& piece : pieces) {
            EXPECT_EQ(piece.offset, all.size());
            all.insert(all.end(), piece.bytes.begin(), piece.bytes.end());
        }
        return all;
    }
};

Bytes stream(size_t size, uint32_t seed = 1) {
    std::mt19937 random(seed);
    Bytes bytes(size);
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
    return bytes;
}

std::span<const uint8_t> part(const Bytes& bytes, size_t from, size_t count) {
    return std::span<const uint8_t>(bytes).subspan(from, count);
}

TEST(StreamReassemblerTests, PutsShuffledRepeatedAndOverlappingSegmentsBackInOrder) {
    // Across the wrap of the 32-bit sequence space, segments of random sizes, each sent up to three
    // times, some merged into overlapping retransmissions, all in random order within a window.
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        std::mt19937 random(seed);
        const Bytes original = stream(20000, seed);
        const uint32_t first = 0xFFFFFFFFu - 5000;
        struct Segment {
            size_t from, count;
        };
        std::vector<Segment> segments;
        for (size_t at = 0; at < original.size();) {
            const size_t count = std::min<size_t>(1 + random() % 1460, original.size() - at);
            const int copies = 1 + static_cast<int>(random() % 3);
            for (int i = 0; i < copies; ++i) segments.push_back({at, count});
            if (random() % 4 == 0 && at > 0)
                segments.push_back({at - 1, std::min(count + 1, original.size() - at + 1)});
            at += count;
        }
        for (size_t i = 0; i + 1 < segments.size(); ++i) {  // shuffle within a window of 8
            std::swap(segments[i], segments[std::min(segments.size() - 1, i + random() % 8)]);
        }
        StreamReassembler reassembler({});
        reassembler.start(first);
        Output output;
        for (const Segment& s : segments) {
            reassembler.add(first + static_cast<uint32_t>(s.from), part(original, s.from, s.count),
                            static_cast<uint32_t>(s.count), output.sink());
        }
        EXPECT_EQ(output.joined(), original) << "seed " << seed;
        EXPECT_EQ(reassembler.position(), original.size());
    }
}

TEST(StreamReassemblerTests, PassesOverBytesTheCaptureCutOff) {
    const Bytes original = stream(300);
    StreamReassembler reassembler({});
    reassembler.start(7);
    Output output;
    // The middle segment was captured with its first 20 of 100 bytes only.
    reassembler.add(7, part(original, 0, 100), 100, output.sink());
    reassembler.add(107, part(original, 100, 20), 100, output.sink());
    reassembler.add(207, part(original, 200, 100), 100, output.sink());
    const std::vector<Output::Piece> expected{{0, Bytes(original.begin(), original.begin() + 100)},
                                              {100, Bytes(original.begin() + 100, original.begin() + 120)},
                                              {200, Bytes(original.begin() + 200, original.end())}};
    EXPECT_EQ(output.pieces, expected);
    EXPECT_EQ(reassembler.position(), 300u) << "the cut bytes were on the wire all the same";
}

TEST(StreamReassemblerTests, GivesUpAHoleWhenTooMuchWaitsBehindItOrAtFlush) {
    const Bytes original = stream(1000);
    StreamReassembler reassembler({.heldSegments = 3, .heldBytes = 1 << 20});
    reassembler.start(0);
    Output output;
    reassembler.add(0, part(original, 0, 100), 100, output.sink());
    // 100..200 never comes; three segments wait behind the hole, the fourth gives it up.
    for (size_t at = 200; at < 500; at += 100) {
        reassembler.add(static_cast<uint32_t>(at), part(original, at, 100), 100, output.sink());
    }
    EXPECT_EQ(reassembler.position(), 100u);
    reassembler.add(500, part(original, 500, 100), 100, output.sink());
    EXPECT_EQ(reassembler.position(), 600u);
    ASSERT_EQ(output.pieces.size(), 5u);
    EXPECT_EQ(output.pieces[1].offset, 200u);

    // A hole at the end is given up by flush; the late bytes of the first hole are old news.
    reassembler.add(700, part(original, 700, 100), 100, output.sink());
    reassembler.add(150, part(original, 150, 50), 50, output.sink());
    EXPECT_EQ(output.pieces.size(), 5u);
    reassembler.flush(output.sink());
    EXPECT_EQ(output.pieces.back(),
              (Output::Piece{700, Bytes(original.begin() + 700, original.begin() + 800)}));
    EXPECT_EQ(reassembler.position(), 800u);
}

// Once only counted, a stream waits for no hole: a connection whose capture lost a segment counts
// what came after it at once, as far as its furthest byte, and the late bytes count once.
TEST(StreamReassemblerTests, CountsWithoutKeepingOnceAskedAndIgnoresSegmentsBeyondAnyWindow) {
    const Bytes original = stream(500);
    StreamReassembler reassembler({});
    reassembler.start(1000);
    Output output;
    reassembler.add(1100, part(original, 100, 100), 100, output.sink());
    reassembler.stopKeepingBytes();
    reassembler.add(1000, part(original, 0, 100), 100, output.sink());
    reassembler.add(1200, part(original, 200, 100), 100, output.sink());
    EXPECT_EQ(reassembler.position(), 300u);
    // 300..350 is lost; 350..500 counts at once.
    reassembler.add(1350, part(original, 350, 150), 150, output.sink());
    EXPECT_EQ(reassembler.position(), 500u);
    reassembler.add(1300, part(original, 300, 100), 100, output.sink());
    EXPECT_TRUE(output.pieces.empty());
    EXPECT_EQ(reassembler.position(), 500u);

    // A sequence number far ahead (a corrupt header) would otherwise count a gigabyte of traffic.
    reassembler.add(1500 + (uint32_t{1} << 31) - 1, part(original, 0, 10), 10, output.sink());
    reassembler.flush(output.sink());
    EXPECT_EQ(reassembler.position(), 500u);
}

}  // namespace
}  // namespace tovrin
