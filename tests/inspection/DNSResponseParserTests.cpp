#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "TovrinCore/inspection/DNSResponseParser.h"
#include "tests/inspection/WireBytes.h"

namespace tovrin {
namespace {

using test::Bytes;
using test::ByteWriter;
using test::readTestData;

DNSResponse::Address address(const char* text, uint32_t ttl) {
    return {*IPAddress::fromText(text), ttl};
}

// Responses of a local resolver on loopback (see tests/data/dns/README).
TEST(DNSResponseParser, ReadsRealResponses) {
    const struct {
        const char* file;
        std::optional<DNSResponse> expected;
    } cases[] = {
        {"dns/www-a.bin", DNSResponse{"www.example.com", {address("192.0.2.10", 600)}}},
        {"dns/www-aaaa.bin", DNSResponse{"www.example.com", {address("2001:db8::10", 600)}}},
        {"dns/mixed-case-a.bin", DNSResponse{"www.example.com", {address("192.0.2.10", 600)}}},
        // Two CNAMEs, then the A record of the chain's end: the address belongs to the question.
        {"dns/cname-chain-a.bin", DNSResponse{"first.example.net", {address("192.0.2.10", 600)}}},
        {"dns/multi-a.bin",
         DNSResponse{"multi.example.org", {address("192.0.2.22", 600), address("192.0.2.21", 600)}}},
        // An IPv4-mapped AAAA record gives the IPv4 address.
        {"dns/mapped-aaaa.bin", DNSResponse{"mapped.example.com", {address("192.0.2.1", 600)}}},
        {"dns/nxdomain.bin", std::nullopt},
        {"dns/query-www-a.bin", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const Bytes message = readTestData(c.file);
        EXPECT_EQ(DNSResponseParser::parse(message), c.expected);
        // Any cut leaves a record (or the header, or the question) unfinished.
        for (size_t cut = 0; cut < message.size(); ++cut) {
            ASSERT_EQ(DNSResponseParser::parse(Bytes(message.begin(), message.begin() + cut)), std::nullopt)
                << "cut at " << cut;
        }
    }
}

// A response header, then its question "www.example.com" (at offset 12) unless told otherwise.
ByteWriter response(unsigned answers, unsigned flags = 0x8180, unsigned questions = 1) {
    ByteWriter w;
    w.u16(0x1234).u16(flags).u16(questions).u16(answers).u16(0).u16(0);
    return w;
}
ByteWriter& question(ByteWriter& w, const Bytes& name = {3, 'w', 'w', 'w', 7, 'e', 'x', 'a', 'm', 'p', 'l',
                                                         'e', 3, 'c', 'o', 'm', 0}) {
    return w.raw(name).u16(1).u16(1);
}
// An answer record whose owner name is a pointer to the question.
ByteWriter& answer(ByteWriter& w, unsigned type, unsigned recordClass, uint32_t ttl, const Bytes& data) {
    return w.u16(0xC00C)
        .u16(type)
        .u16(recordClass)
        .u32(ttl)
        .u16(static_cast<unsigned>(data.size()))
        .raw(data);
}
const Bytes v4 = {192, 0, 2, 7};
const Bytes v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

TEST(DNSResponseParser, ChecksTheHeader) {
    const struct {
        const char* what;
        unsigned flags;
        unsigned questions;
        bool readable;
    } cases[] = {
        {"response", 0x8180, 1, true},
        {"authoritative, truncated, recursion flags ignored", 0x8780 | 0x0070, 1, true},
        {"query", 0x0100, 1, false},
        {"name error", 0x8183, 1, false},
        {"server failure", 0x8182, 1, false},
        {"opcode 2", 0x8000 | (2 << 11), 1, false},
        {"no question", 0x8180, 0, false},
        {"two questions", 0x8180, 2, false},
    };
    for (const auto& c : cases) {
        ByteWriter w = response(1, c.flags, c.questions);
        answer(question(w), 1, 1, 60, v4);
        EXPECT_EQ(DNSResponseParser::parse(w.bytes).has_value(), c.readable) << c.what;
    }
    EXPECT_EQ(DNSResponseParser::parse(Bytes(11, 0x80)), std::nullopt);

    ByteWriter empty = response(0);
    EXPECT_EQ(DNSResponseParser::parse(question(empty).bytes), (DNSResponse{"www.example.com", {}}));
}

TEST(DNSResponseParser, ReadsTheFirstSixtyFourAnswersAndLeavesOutTheRest) {
    for (unsigned count : {64u, 65u, 65535u}) {
        SCOPED_TRACE(count);
        ByteWriter w = response(count);
        question(w);
        // At most 65 answers are written: those after the 64th are never walked, so a count far
        // beyond the answers present, or answers after the cap that are malformed, change nothing.
        for (unsigned i = 0; i < std::min(count, 65u); ++i) answer(w, 1, 1, i, v4);
        if (count > 65) w.raw(Bytes{0xC0});  // an owner name cut short
        auto result = DNSResponseParser::parse(w.bytes);
        ASSERT_TRUE(result.has_value());
        ASSERT_EQ(result->addresses.size(), std::min<size_t>(count, DNSResponseParser::maxAnswers));
        EXPECT_EQ(result->question, "www.example.com");
        EXPECT_EQ(result->addresses.back(), address("192.0.2.7", DNSResponseParser::maxAnswers - 1));
    }
    // Within the cap, a truncated answer still spoils the response.
    ByteWriter cut = response(64);
    question(cut);
    for (unsigned i = 0; i < 63; ++i) answer(cut, 1, 1, i, v4);
    cut.raw(Bytes{0xC0});
    EXPECT_EQ(DNSResponseParser::parse(cut.bytes), std::nullopt);
}

TEST(DNSResponseParser, PassesOverUnwantedRecordsAndReadsNothingAfterTheAnswers) {
    ByteWriter w = response(7);
    question(w);
    answer(w, 1, 1, 10, v6);            // A with 16 bytes
    answer(w, 28, 1, 20, v4);           // AAAA with 4 bytes
    answer(w, 1, 3, 30, v4);            // A of class CH
    answer(w, 5, 1, 40, {0xC0, 0x0C});  // CNAME
    answer(w, 1, 1, 0xFFFFFFFF, v4);    // TTL kept as sent
    answer(w, 28, 1, 60, v6);
    answer(w, 1, 1, 70, v4);    // duplicates stay
    w.raw({0xFF, 0xFF, 0xFF});  // an authority section that is not read
    EXPECT_EQ(DNSResponseParser::parse(w.bytes),
              (DNSResponse{
                  "www.example.com",
                  {address("192.0.2.7", 0xFFFFFFFF), address("2001:db8::1", 60), address("192.0.2.7", 70)}}));

    // The last answer cut one byte short spoils the good ones before it.
    Bytes cut = w.bytes;
    cut.resize(cut.size() - 4);
    EXPECT_EQ(DNSResponseParser::parse(cut), std::nullopt);
}

TEST(DNSResponseParser, DecodesTheQuestionNameStrictly) {
    // The question starts at offset 12, so its pointers can only lead back into itself or the header.
    const struct {
        const char* what;
        Bytes name;
        std::optional<std::string> question;
    } cases[] = {
        {"mixed case", {3, 'W', 'w', 'W', 2, 'E', 'X', 0}, "www.ex"},
        {"underscore and digits", {4, '_', 's', '1', 'p', 2, 'e', 'x', 0}, "_s1p.ex"},
        {"space in a label", {3, 'a', ' ', 'b', 2, 'e', 'x', 0}, std::nullopt},
        {"root name", {0}, std::nullopt},
        {"length byte 64", {64, 'a', 0}, std::nullopt},
        {"length byte 128", {128, 'a', 0}, std::nullopt},
        {"pointer to itself", {0xC0, 12}, std::nullopt},
        {"pointer forward", {0xC0, 14, 1, 'a', 0}, std::nullopt},
        // "a", then a pointer back to "a": a loop, cut at the 17th pointer.
        {"pointer loop", {1, 'a', 0xC0, 12}, std::nullopt},
        // A pointer into the header, whose bytes 10..11 (ARCOUNT 0) end the name at once: the root.
        {"pointer to the root", {1, 'a', 0xC0, 10}, "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ByteWriter w = response(1);
        answer(question(w, c.name), 1, 1, 5, v4);
        auto result = DNSResponseParser::parse(w.bytes);
        EXPECT_EQ(result ? std::optional(result->question) : std::nullopt, c.question);
        if (result) {
            EXPECT_EQ(result->addresses, std::vector{address("192.0.2.7", 5)});
        }
    }

    // Longest names: 253 bytes are accepted, 254 are not, and a label that ends the message fails.
    auto nameOf = [](size_t length) {
        ByteWriter name;
        for (; length > 64; length -= 64) name.u8(63).text(std::string(63, 'a'));
        name.u8(static_cast<unsigned>(length)).text(std::string(length, 'b')).u8(0);
        return name.bytes;
    };
    for (size_t length : {253u, 254u}) {
        ByteWriter w = response(0);
        EXPECT_EQ(DNSResponseParser::parse(question(w, nameOf(length)).bytes).has_value(), length == 253)
            << length;
    }
    EXPECT_EQ(DNSResponseParser::parse(response(0).raw({3, 'w', 'w', 'w'}).bytes), std::nullopt);
    EXPECT_EQ(DNSResponseParser::parse(response(0).raw({3, 'w', 'w', 'w', 0}).bytes),
              std::nullopt);  // no QTYPE
}

TEST(DNSResponseParser, PassesOverOwnerNamesWithinTheirLimit) {
    auto withOwner = [](size_t labels, Bytes ending) {
        ByteWriter w = response(1);
        question(w);
        for (size_t i = 0; i < labels; ++i) w.u8(1).u8('x');
        w.raw(ending).u16(1).u16(1).u32(9).u16(4).raw(v4);
        return DNSResponseParser::parse(w.bytes);
    };
    EXPECT_TRUE(withOwner(127, {0}).has_value());
    EXPECT_EQ(withOwner(128, {0}), std::nullopt);
    EXPECT_TRUE(withOwner(126, {0xC0, 0x0C}).has_value());
    // The owner's pointer target is not examined, even when it points forward.
    EXPECT_TRUE(withOwner(0, {0xFF, 0xFF}).has_value());
    EXPECT_EQ(withOwner(0, {0x40, 0}), std::nullopt);
}

}  // namespace
}  // namespace tovrin
