// The server's first answer to a ClientHello: a ServerHello, or a HelloRetryRequest, which RFC 8446
// (section 4.1.3) marks by the fixed random SHA-256("HelloRetryRequest"); the second ClientHello
// that follows a retry.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <vector>

#include "TovrinCore/inspection/TLSClientHelloParser.h"
#include "TovrinCore/inspection/TLSServerHelloParser.h"
#include "tests/inspection/WireBytes.h"
#include "tests/support/FirstBytesEvasions.h"

namespace tovrin {
namespace {

using test::Bytes;
using Reply = TLSServerHelloParser::Reply;
using ReplyOutcome = ParseOutcome<Reply>;
using HelloOutcome = ParseOutcome<TLSClientHello>;

// The handshake message of a record stream that carries one message in one record.
Bytes messageOf(const Bytes& record) {
    return Bytes(record.begin() + 5, record.end());
}

HelloOutcome named(const std::string& name) {
    return HelloOutcome::parsed(TLSClientHello{name, false});
}

// The random of the HelloRetryRequest is what sets it apart: SHA-256 of its name, computed here
// with the crypto library.
TEST(TLSServerHelloParser, TellsAHelloRetryRequestByItsRandom) {
    const Bytes retry = test::helloRetryRequest();
    const std::string label = "HelloRetryRequest";
    unsigned char digest[32];
    unsigned int length = 0;
    ASSERT_EQ(EVP_Digest(label.data(), label.size(), digest, &length, EVP_sha256(), nullptr), 1);
    ASSERT_TRUE(std::equal(digest, digest + 32, retry.begin() + 5 + 4 + 2));
    EXPECT_EQ(TLSServerHelloParser::parse(retry), ReplyOutcome::parsed(Reply::helloRetryRequest));

    Bytes hello = retry;
    hello[5 + 4 + 2 + 31] ^= 1;  // any other random: a ServerHello
    EXPECT_EQ(TLSServerHelloParser::parse(hello), ReplyOutcome::parsed(Reply::serverHello));

    // Read as far as the random, however the records cut it; empty records are passed over.
    const Bytes message = messageOf(Bytes(retry.begin(), retry.end() - 6));
    EXPECT_EQ(TLSServerHelloParser::parse(test::tlsRecords(message, 3, 2)),
              ReplyOutcome::parsed(Reply::helloRetryRequest));
    for (size_t cut = 0; cut < 5 + 4 + 2 + 32; ++cut) {
        ASSERT_EQ(TLSServerHelloParser::parse(
                      Bytes(retry.begin(), retry.begin() + static_cast<std::ptrdiff_t>(cut))),
                  ReplyOutcome::needMoreData())
            << cut;
    }
}

TEST(TLSServerHelloParser, AnythingButAServerHelloIsNoAnswerToWatch) {
    const Bytes retry = test::helloRetryRequest();
    auto with = [&](size_t index, uint8_t value) {
        Bytes changed = retry;
        changed[index] = value;
        return changed;
    };
    const struct {
        const char* what;
        Bytes stream;
    } cases[] = {
        {"an alert record", {21, 3, 3, 0, 2, 2, 40}},
        {"another handshake message", with(5, 11)},
        {"a ServerHello too short for its random", with(8, 30)},
        {"another protocol", {'S', 'S', 'H', '-', '2'}},
        {"a change_cipher_spec first", test::join({test::changeCipherSpec(), retry})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TLSServerHelloParser::parse(c.stream), ReplyOutcome::invalid()) << c.what;
    // Records that never reach the random within the window are given up.
    Bytes empties;
    while (empties.size() < TLSServerHelloParser::maxStreamSize)
        empties.insert(empties.end(), {22, 3, 3, 0, 0});
    EXPECT_EQ(TLSServerHelloParser::parse(empties), ReplyOutcome::invalid());
}

TEST(TLSClientHelloParser, ReadsTheSecondClientHelloAsTheServerDoesAfterARetry) {
    const Bytes firstMessage = test::clientHelloNaming("first.example");
    const Bytes first = test::tlsRecord(firstMessage);
    const Bytes secondMessage = test::clientHelloNaming("second.example");
    const Bytes second = test::tlsRecord(secondMessage);
    const Bytes earlyData = {23, 3, 3, 0, 4, 1, 2, 3, 4};
    const struct {
        const char* what;
        Bytes stream;
        HelloOutcome expected;
    } cases[] = {
        {"after the compatibility change_cipher_spec", test::join({first, test::changeCipherSpec(), second}),
         named("second.example")},
        {"after early data the server skips",
         test::join({first, earlyData, test::changeCipherSpec(), second}), named("second.example")},
        {"in the same record as the first",
         test::tlsRecord(test::join({test::clientHelloNaming("first.example"), secondMessage})),
         named("second.example")},
        {"over records with an empty one", test::join({first, test::tlsRecords(secondMessage, 50, 1)}),
         named("second.example")},
        {"not yet sent", first, HelloOutcome::needMoreData()},
        {"half sent", test::join({first, Bytes(second.begin(), second.begin() + 100)}),
         HelloOutcome::needMoreData()},
        {"another message second", test::join({first, test::tlsRecord({2, 0, 0, 0})}),
         HelloOutcome::invalid()},
        {"a change_cipher_spec inside the first, which the first reader refuses",
         test::join({test::tlsRecord(Bytes(firstMessage.begin(), firstMessage.begin() + 100)),
                     test::changeCipherSpec(),
                     test::tlsRecord(Bytes(firstMessage.begin() + 100, firstMessage.end())), second}),
         HelloOutcome::invalid()},
        {"an alert in between", test::join({first, Bytes{21, 3, 3, 0, 2, 1, 0}, second}),
         HelloOutcome::invalid()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TLSClientHelloParser::parseAfterRetry(c.stream), c.expected) << c.what;
        // The first ClientHello stays what the first reader reads.
        if (c.expected.isParsed()) {
            EXPECT_EQ(TLSClientHelloParser::parse(c.stream), named("first.example")) << c.what;
        }
    }
    // The second ClientHello's window counts from the end of the first one's records, and is as
    // large as the first one's: a first ClientHello near 16 KB, or 16 KB of early data the server
    // skips, leave the second within it.
    const Bytes largeFirst = test::tlsRecord(test::clientHelloOfSize("first.example", 16380));
    EXPECT_EQ(
        TLSClientHelloParser::parseAfterRetry(test::join({largeFirst, test::changeCipherSpec(), second})),
        named("second.example"));
    Bytes paddingRecord = {23, 3, 3, 0x3F, 0xF0};
    paddingRecord.resize(paddingRecord.size() + 0x3FF0, 0);
    EXPECT_EQ(TLSClientHelloParser::parseAfterRetry(test::join({first, paddingRecord, second})),
              named("second.example"));
    // Past that window a server reads on, and the reader gives up as having reached its limit.
    Bytes beyond = first;
    while (beyond.size() < first.size() + TLSClientHelloParser::maxStreamSize)
        beyond = test::join({beyond, paddingRecord});
    beyond = test::join({beyond, second});
    EXPECT_EQ(TLSClientHelloParser::parseAfterRetry(beyond), HelloOutcome::limitReached());
    const auto within = static_cast<std::ptrdiff_t>(first.size() + TLSClientHelloParser::maxStreamSize - 1);
    EXPECT_EQ(TLSClientHelloParser::parseAfterRetry(Bytes(beyond.begin(), beyond.begin() + within)),
              HelloOutcome::needMoreData());
    EXPECT_EQ(TLSClientHelloParser::parseAfterRetry(Bytes(beyond.begin(), beyond.begin() + within + 1)),
              HelloOutcome::limitReached());
}

}  // namespace
}  // namespace tovrin
