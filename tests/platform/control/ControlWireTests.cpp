// The control socket's frames, checked against bytes written out by hand from the format's
// description, so that the encoder and the decoder are held to the format and not to each other.
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TovrinCore/values/EncodingError.h"
#include "TovrinPlatform/control/ControlFrameReader.h"
#include "TovrinPlatform/control/ControlWire.h"
#include "tests/inspection/Hex.h"

namespace tovrin {
namespace {

using test::fromHex;

std::string bytesOf(std::string_view hex) {
    const auto bytes = fromHex(hex);
    return std::string(bytes.begin(), bytes.end());
}

std::span<const uint8_t> bodyOf(const std::string& frame) {
    return std::span(reinterpret_cast<const uint8_t*>(frame.data()), frame.size()).subspan(ControlWire::headerSize);
}

ControlValue dataValue(std::optional<std::string> bytes) { return ControlValue(std::in_place_type<ControlData>, bytes); }
ControlValue text(std::string value) { return ControlValue(std::in_place_type<std::string>, std::move(value)); }

struct Sample {
    const char* name;
    std::string hex;  // the whole frame
    ControlRequest request;
};

TEST(ControlWireTests, RequestsEncodeToTheDocumentedBytesAndBack) {
    const std::vector<Sample> samples{
        {"status",
         "0000000b 01 01 0000000000000001 01",
         {1, 1, {}}},
        {"set rules with data and a revision",
         "0000001c 01 01 0102030405060708 08  06 01 00000002 7b7d  01 0000000000000007",
         {0x0102030405060708, 8, {dataValue("{}"), ControlValue(uint64_t{7})}}},
        {"install with texts and absent domains",
         "0000001f 01 01 0000000000000002 0c  05 00000002 6964  05 00000000  05 00000001 75  06 00",
         {2, 12, {text("id"), text(""), text("u"), dataValue(std::nullopt)}}},
        {"changes: a number, two unsigned and a negative hour",
         "0000002f 01 01 00000000000000ff 03  03 4059000000000000  01 ffffffffffffffff  01 0000000000000000"
         "  02 fffffffffffff1f0",
         {255, 3,
          {ControlValue(100.0), ControlValue(std::numeric_limits<uint64_t>::max()), ControlValue(uint64_t{0}),
           ControlValue(int64_t{-3600})}}},
        {"install with empty present data and a non-ASCII name",
         "00000023 01 01 0000000000000003 0c  05 00000001 61  05 00000002 c3a9  05 00000000  06 01 00000000",
         {3, 12, {text("a"), text("\xC3\xA9"), text(""), dataValue(std::string())}}},
    };
    for (const Sample& sample : samples) {
        SCOPED_TRACE(sample.name);
        const std::string frame = bytesOf(sample.hex);
        EXPECT_EQ(ControlWire::encode(sample.request), frame);
        EXPECT_EQ(ControlWire::decodeRequest(bodyOf(frame)), sample.request);
    }
}

TEST(ControlWireTests, RepliesCarryTheirStatusAndValues) {
    const ControlReply answered{9, 1, std::vector<ControlValue>{ControlValue(uint64_t{5}), ControlValue(uint64_t{6})}};
    const std::string answeredFrame =
        bytesOf("0000001e 01 02 0000000000000009 01 00  01 0000000000000005  01 0000000000000006");
    EXPECT_EQ(ControlWire::encode(answered), answeredFrame);
    EXPECT_EQ(ControlWire::decodeReply(bodyOf(answeredFrame)), answered);

    const ControlReply notAnswered{10, 17, std::nullopt};
    const std::string notAnsweredFrame = bytesOf("0000000c 01 02 000000000000000a 11 01");
    EXPECT_EQ(ControlWire::encode(notAnswered), notAnsweredFrame);
    EXPECT_EQ(ControlWire::decodeReply(bodyOf(notAnsweredFrame)), notAnswered);

    // A reply with no values (a change that answers nothing) is answered, not "not answered".
    const ControlReply empty{11, 19, std::vector<ControlValue>{}};
    EXPECT_EQ(ControlWire::encode(empty), bytesOf("0000000c 01 02 000000000000000b 13 00"));

    // A number keeps every bit, a not-a-number's payload included.
    const double oddNaN = std::bit_cast<double>(uint64_t{0x7ff8000000000123});
    const ControlReply paused{12, 20, std::vector<ControlValue>{ControlValue(oddNaN)}};
    const auto decoded = ControlWire::decodeReply(bodyOf(ControlWire::encode(paused)));
    ASSERT_TRUE(decoded && decoded->values);
    EXPECT_EQ(std::bit_cast<uint64_t>(std::get<double>(decoded->values->at(0))), 0x7ff8000000000123u);
}

TEST(ControlWireTests, BodiesThatBreakTheFormatDoNotDecode) {
    const std::vector<std::pair<const char*, std::string>> bodies{
        {"empty", ""},
        {"another version", "02 01 0000000000000001 01"},
        {"a reply where a request belongs", "01 02 0000000000000001 01 00 01 0000000000000000 01 0000000000000000"},
        {"method 0", "01 01 0000000000000001 00"},
        {"method 21", "01 01 0000000000000001 15"},
        {"cut in the id", "01 01 00000000"},
        {"a byte after the last value", "01 01 0000000000000001 01 00"},
        {"an argument missing", "01 01 0000000000000001 13"},
        {"an argument of another kind", "01 01 0000000000000001 13 01 0000000000000000"},
        {"a boolean where a number belongs", "01 01 0000000000000001 13 04 01"},
        {"data presence 2", "01 01 0000000000000001 12 06 02"},
        {"data longer than the body", "01 01 0000000000000001 12 06 01 00000005 7b7d"},
        {"text with an overlong encoding", "01 01 0000000000000001 0d 05 00000002 c080"},
        {"text with an encoded surrogate", "01 01 0000000000000001 0d 05 00000003 eda080"},
        {"text cut inside a character", "01 01 0000000000000001 0d 05 00000001 c3"},
        {"text length far past the body", "01 01 0000000000000001 0d 05 ffffffff 41"},
    };
    for (const auto& [name, hex] : bodies) {
        SCOPED_TRACE(name);
        const auto body = fromHex(hex);
        EXPECT_FALSE(ControlWire::decodeRequest(body).has_value());
    }
    // Replies: a status other than 0 and 1, values after "not answered", a boolean of 2.
    for (const char* hex : {"01 02 0000000000000001 10 02", "01 02 0000000000000001 10 01 04 01",
                            "01 02 0000000000000001 10 00 04 02"}) {
        SCOPED_TRACE(hex);
        EXPECT_FALSE(ControlWire::decodeReply(fromHex(hex)).has_value());
    }
}

TEST(ControlWireTests, MessagesThatBreakTheFormatAreNotWritten) {
    EXPECT_THROW(ControlWire::encode(ControlRequest{1, 0, {}}), EncodingError);
    EXPECT_THROW(ControlWire::encode(ControlRequest{1, 1, {ControlValue(1.0)}}), EncodingError);
    EXPECT_THROW(ControlWire::encode(ControlRequest{1, 13, {text("\xFF")}}), EncodingError);
    EXPECT_THROW(ControlWire::encode(ControlReply{1, 16, std::vector<ControlValue>{ControlValue(int64_t{1})}}),
                 EncodingError);
}

TEST(ControlWireTests, TheFrameReaderCutsAStreamIntoBodiesWhateverThePieces) {
    const std::string first = ControlWire::encode(ControlRequest{1, 1, {}});
    const std::string second = ControlWire::encode(ControlRequest{2, 13, {text("list")}});
    const std::string stream = first + second;
    for (const size_t piece : {size_t{1}, size_t{3}, size_t{7}, stream.size()}) {
        SCOPED_TRACE(piece);
        ControlFrameReader reader;
        std::vector<ControlRequest> read;
        for (size_t at = 0; at < stream.size(); at += piece) {
            const std::string_view part = std::string_view(stream).substr(at, piece);
            reader.append(std::span(reinterpret_cast<const uint8_t*>(part.data()), part.size()));
            while (const auto body = reader.next()) read.push_back(*ControlWire::decodeRequest(*body));
        }
        EXPECT_EQ(read, (std::vector<ControlRequest>{{1, 1, {}}, {2, 13, {text("list")}}}));
        EXPECT_FALSE(reader.hasPartialFrame());
    }
}

TEST(ControlWireTests, TheFrameReaderWaitsForABodyAtTheCapAndRefusesOnePastIt) {
    ControlFrameReader atCap;
    atCap.append(fromHex("05000000"));  // 80 MiB exactly
    EXPECT_FALSE(atCap.next().has_value());
    EXPECT_FALSE(atCap.isOverCap());
    EXPECT_TRUE(atCap.hasPartialFrame());

    ControlFrameReader pastCap;
    pastCap.append(fromHex("05000001 0101"));
    EXPECT_FALSE(pastCap.next().has_value());
    EXPECT_TRUE(pastCap.isOverCap());
    // Nothing read after it counts.
    pastCap.append(bodyOf(ControlWire::encode(ControlRequest{1, 1, {}})));
    EXPECT_FALSE(pastCap.next().has_value());

    // A reader's own cap, lower than the wire's, and the length a frame announced meanwhile.
    ControlFrameReader small(16);
    small.append(fromHex("00000010 01"));
    EXPECT_EQ(small.partialFrameLength(), 16u);
    EXPECT_FALSE(small.next().has_value());
    EXPECT_FALSE(small.isOverCap());
    ControlFrameReader overSmall(16);
    overSmall.append(fromHex("000000"));
    EXPECT_EQ(overSmall.partialFrameLength(), std::nullopt);
    overSmall.append(fromHex("11"));
    EXPECT_FALSE(overSmall.next().has_value());
    EXPECT_TRUE(overSmall.isOverCap());
}

// The filter's first frame: a body of the version and kind 3 alone, which is neither a request
// nor a reply.
TEST(ControlWireTests, TheGreetingIsTheVersionAndKindThreeAlone) {
    const std::string greeting = ControlWire::greeting();
    EXPECT_EQ(greeting, bytesOf("00000002 0103"));
    EXPECT_TRUE(ControlWire::isGreeting(bodyOf(greeting)));
    EXPECT_FALSE(ControlWire::decodeRequest(bodyOf(greeting)).has_value());
    EXPECT_FALSE(ControlWire::decodeReply(bodyOf(greeting)).has_value());
    for (const char* other : {"0203", "0101", "010300", "01"}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(ControlWire::isGreeting(fromHex(other)));
    }
}

// A closing frame is the version, kind 4 and the reason byte; a reason this side does not know
// still reads as one, so that a newer filter's reason is not taken for a reply.
TEST(ControlWireTests, TheClosingFrameIsTheVersionKindFourAndTheReason) {
    const std::string closing = ControlWire::closing(ControlWire::CloseReason::largeRequestsBusy);
    EXPECT_EQ(closing, bytesOf("00000003 010404"));
    EXPECT_EQ(ControlWire::closingReason(bodyOf(closing)), ControlWire::CloseReason::largeRequestsBusy);
    EXPECT_EQ(ControlWire::closingReason(fromHex("0104c8")), static_cast<ControlWire::CloseReason>(200));
    EXPECT_FALSE(ControlWire::isGreeting(bodyOf(closing)));
    EXPECT_FALSE(ControlWire::decodeReply(bodyOf(closing)).has_value());
    for (const char* other : {"0103", "020401", "0104", "010301", "01040102"}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(ControlWire::closingReason(fromHex(other)).has_value());
    }
}

}  // namespace
}  // namespace tovrin
