/*
 * Tests how TLSClientHelloParser reads the server name of a TLS ClientHello, from a stream of
 * handshake records (parse) and from a bare handshake message (parseHandshakeMessage). Messages
 * come from captured files or from clientHello, which builds one from HelloParts with zeroed
 * random and fields; reframe and record then wrap a message in handshake records of a chosen size.
 * Each case compares a ParseOutcome: parsed with the name and an encrypted-hello flag,
 * needMoreData for a stream that may still grow, limitReached when a bound on records or size is
 * passed, or invalid.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "TovrinCore/inspection/TLSClientHelloParser.h"
#include "tests/inspection/WireBytes.h"

namespace tovrin {
namespace {

using test::Bytes;
using test::ByteWriter;
using test::readTestData;
using Outcome = ParseOutcome<TLSClientHello>;

// The expected parsed outcome; ech is true only in the cases whose hello carries the
// encrypted-hello extension.
Outcome parsedHello(std::optional<std::string> name, bool ech = false) {
    return Outcome::parsed(TLSClientHello{std::move(name), ech});
}

// Real ClientHellos, each as its client sent it over loopback (see tests/data/tls/README).
const struct Capture {
    const char* file;
    // The name each capture must yield, already in the form the reader returns it.
    const char* serverName;
} captures[] = {
    {"tls/clienthello-openssl-s_client.bin", "example.com"},
    {"tls/clienthello-openssl-tls12.bin", "tls12.example.com"},
    {"tls/clienthello-curl.bin", "www.example.org"},
    {"tls/clienthello-gnutls-cli.bin", "example.net"},
    {"tls/clienthello-gnutls-ffdhe.bin", "large.example.com"},
    {"tls/clienthello-openssl-large.bin", "large.example.com"},
};

// The first handshake message of a captured stream (every capture is one record).
Bytes messageOf(const Bytes& stream) {
    // Skips the 5-byte record header (type, two version bytes, 16-bit length) and keeps everything
    // after it, so it yields the message only when the stream is one record holding just that
    // message.
    return Bytes(stream.begin() + 5, stream.end());
}

// The message sent again as records of at most chunk bytes each.
Bytes reframe(const Bytes& message, size_t chunk, uint8_t minorVersion = 1) {
    ByteWriter out;
    // Each record gets content type 22, version 3.minorVersion and its fragment length, and the
    // last takes what is left: a 1700-byte message at chunk 512 gives records of 512, 512, 512 and
    // 164 bytes.
    for (size_t offset = 0; offset < message.size(); offset += chunk) {
        const size_t length = std::min(chunk, message.size() - offset);
        out.u8(22).u8(3).u8(minorVersion).u16(static_cast<unsigned>(length));
        out.raw(std::span(message.data() + offset, length));
    }
    return out.bytes;
}

// One record holding the whole message; an empty message gives an empty stream, because reframe's
// loop never runs.
Bytes record(const Bytes& message) {
    return reframe(message, message.size());
}

// Lengths of the variable fields clientHello writes, each filled with zeros; the defaults form a
// well-formed hello that names no server.
struct HelloParts {
    unsigned sessionIDLength = 32;
    unsigned cipherSuitesLength = 4;
    unsigned compressionMethodsLength = 1;
    std::optional<Bytes> extensions = Bytes{};  // none: the message ends after compression
    // Added only to the written extensions length, so -1 or +1 makes the declared block one byte
    // shorter or longer than the bytes that follow it.
    int extensionsLengthAdjust = 0;
};

// Writes legacy version 0x0303, a zeroed 32-byte random, then each length prefix followed by that
// many zeros, and wraps the body in a handshake header of type 1 and a 24-bit length. With the
// defaults the body is 2+32+1+32+2+4+1+1+2 = 77 bytes, so the message is 81.
Bytes clientHello(const HelloParts& parts) {
    ByteWriter body;
    body.u16(0x0303).zeros(32);
    body.u8(parts.sessionIDLength).zeros(parts.sessionIDLength);
    body.u16(parts.cipherSuitesLength).zeros(parts.cipherSuitesLength);
    body.u8(parts.compressionMethodsLength).zeros(parts.compressionMethodsLength);
    if (parts.extensions) {
        // The size is made signed so that a negative adjust can be added before the sum is cast
        // back.
        body.u16(
            static_cast<unsigned>(static_cast<int>(parts.extensions->size()) + parts.extensionsLengthAdjust));
        body.raw(*parts.extensions);
    }
    ByteWriter message;
    message.u8(1).u24(static_cast<unsigned>(body.bytes.size())).raw(body.bytes);
    return message.bytes;
}

// An extension as written on the wire: 16-bit type, 16-bit data length, then the data.
Bytes extension(unsigned type, const Bytes& data) {
    return ByteWriter().u16(type).u16(static_cast<unsigned>(data.size())).raw(data).bytes;
}

// A server_name list of (type, name) entries.
Bytes serverNameList(std::initializer_list<std::pair<unsigned, std::string>> entries) {
    ByteWriter list;
    // Each entry is a type byte, a 16-bit name length and the name, and the list gets its own
    // 16-bit byte count: {{0, "abc"}} yields 00 06 00 00 03 'a' 'b' 'c'.
    for (const auto& [type, name] : entries) list.u8(type).u16(static_cast<unsigned>(name.size())).text(name);
    return ByteWriter().u16(static_cast<unsigned>(list.bytes.size())).raw(list.bytes).bytes;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Each capture must read the same through both readers, and each strict prefix, the empty one
// included, must be needMoreData rather than invalid.
TEST(TLSClientHelloParser, ReadsRealClientHellosAndWaitsForEveryPrefix) {
    for (const auto& capture : captures) {
        SCOPED_TRACE(capture.file);
        const Bytes stream = readTestData(capture.file);
        EXPECT_EQ(TLSClientHelloParser::parse(stream), parsedHello(capture.serverName));
        EXPECT_EQ(TLSClientHelloParser::parseHandshakeMessage(messageOf(stream)),
                  parsedHello(capture.serverName));
        // However the stream is cut, its beginning is worth waiting for.
        for (size_t cut = 0; cut < stream.size(); ++cut) {
            const Bytes prefix(stream.begin(), stream.begin() + cut);
            ASSERT_EQ(TLSClientHelloParser::parse(prefix), Outcome::needMoreData()) << "cut at " << cut;
        }
        // What follows the ClientHello (early data, another record) is not read.
        Bytes followed = stream;
        // A type 23 record of length 2 with its two bytes is a whole extra record; the name must
        // still come back unchanged.
        followed.insert(followed.end(), {23, 3, 3, 0, 2, 0xAB, 0xCD});
        EXPECT_EQ(TLSClientHelloParser::parse(followed), parsedHello(capture.serverName));
    }
}

TEST(TLSClientHelloParser, ReadsTheClientHelloOfAQuicInitial) {
    // The CRYPTO data of the client Initial of RFC 9001, Appendix A.2, as the QUIC reader hands it over.
    const Bytes message = readTestData("tls/clienthello-rfc9001-crypto.bin");
    // parseHandshakeMessage takes the message with no record header; the next check wraps the same
    // bytes in one record for parse.
    EXPECT_EQ(TLSClientHelloParser::parseHandshakeMessage(message), parsedHello("example.com"));
    EXPECT_EQ(TLSClientHelloParser::parse(record(message)), parsedHello("example.com"));
}

TEST(TLSClientHelloParser, LargeClientHelloSplitOverRecords) {
    const Bytes message = messageOf(readTestData("tls/clienthello-openssl-large.bin"));
    // Over 1700 bytes ensures that each chunk size below splits the message over several records.
    ASSERT_GT(message.size(), 1700u);
    for (size_t chunk : {1000, 512, 64}) {  // 2, 4 and 30 records
        SCOPED_TRACE(chunk);
        const Bytes stream = reframe(message, chunk);
        EXPECT_EQ(TLSClientHelloParser::parse(stream), parsedHello("large.example.com"));
        // Exactly the first record, so the hello is still incomplete.
        const Bytes firstRecord(stream.begin(), stream.begin() + 5 + chunk);
        EXPECT_EQ(TLSClientHelloParser::parse(firstRecord), Outcome::needMoreData());
        // A record header split from its fragment, in the middle of the stream.
        const Bytes midHeader(stream.begin(), stream.begin() + 5 + chunk + 3);
        EXPECT_EQ(TLSClientHelloParser::parse(midHeader), Outcome::needMoreData());
    }
    // The handshake header itself may be split between records.
    EXPECT_EQ(TLSClientHelloParser::parse(reframe(message, 2)), parsedHello("large.example.com"));
    // The first two bytes of the handshake header get a record of their own, and the rest of the
    // message follows in one record.
    Bytes headerSplit = reframe(Bytes(message.begin(), message.begin() + 2), 2);
    headerSplit = concat({headerSplit, record(Bytes(message.begin() + 2, message.end()))});
    EXPECT_EQ(TLSClientHelloParser::parse(headerSplit), parsedHello("large.example.com"));
}

// A server reads a ClientHello in records of any size, one byte included: the records are walked
// up to the reader's bound on them, which a real ClientHello in one-byte records stays within.
TEST(TLSClientHelloParser, ReadsAsManyRecordsAsItsBoundAllows) {
    // The smallest ClientHello, 45 bytes, in 45 one-byte records.
    const Bytes smallest =
        clientHello({.sessionIDLength = 0, .cipherSuitesLength = 2, .extensions = std::nullopt});
    // 45 = 4-byte handshake header + 2 version + 32 random + 1 session-id length + 2 suite length
    // + 2 suite bytes + 1 compression length + 1 method, with no extensions block.
    ASSERT_EQ(smallest.size(), 45u);
    const Bytes oneByteRecords = reframe(smallest, 1);
    // No extensions means no name, and that is a successful parse, not an invalid one.
    EXPECT_EQ(TLSClientHelloParser::parse(oneByteRecords), parsedHello(std::nullopt));
    EXPECT_EQ(TLSClientHelloParser::parse(Bytes(oneByteRecords.begin(), oneByteRecords.end() - 1)),
              Outcome::needMoreData());

    const Bytes real = messageOf(readTestData("tls/clienthello-curl.bin"));
    // The capture must be shorter than maxRecords, so that one record per byte stays within the
    // bound.
    ASSERT_LT(real.size(), TLSClientHelloParser::maxRecords);
    EXPECT_EQ(TLSClientHelloParser::parse(reframe(real, 1)), parsedHello("www.example.org"));

    // One in more one-byte records than the bound is given up once the bound is walked: a server
    // reads on, so the reader reached its limit rather than found no name.
    const Bytes large = clientHello({.extensions = extension(21, Bytes(5000, 0))});
    const Bytes tooMany = reframe(large, 1);
    // Each one-byte record takes 6 stream bytes (5 header + 1), so maxRecords records end at 6 *
    // maxRecords; one byte earlier the last record is incomplete and the reader still waits.
    const auto walked = static_cast<std::ptrdiff_t>(6 * TLSClientHelloParser::maxRecords);
    EXPECT_EQ(TLSClientHelloParser::parse(Bytes(tooMany.begin(), tooMany.begin() + walked - 1)),
              Outcome::needMoreData());
    EXPECT_EQ(TLSClientHelloParser::parse(Bytes(tooMany.begin(), tooMany.begin() + walked)),
              Outcome::limitReached());
    // Past the bound the outcome stays limitReached, however much of the hello follows.
    EXPECT_EQ(TLSClientHelloParser::parse(tooMany), Outcome::limitReached());
}

// No client may send an empty handshake record (RFC 8446, section 5.1), but common server libraries
// pass over one and read the ClientHello around it; so does the reader, wherever it lies.
TEST(TLSClientHelloParser, PassesOverEmptyHandshakeRecords) {
    const Bytes message = messageOf(readTestData("tls/clienthello-openssl-s_client.bin"));
    const Bytes empty = {22, 3, 1, 0, 0};
    // head, body and tail cut the message at bytes 2 and 100, so head holds only half of the
    // 4-byte handshake header.
    const Bytes head = record(Bytes(message.begin(), message.begin() + 2));
    const Bytes body = record(Bytes(message.begin() + 2, message.begin() + 100));
    const Bytes tail = record(Bytes(message.begin() + 100, message.end()));
    const struct {
        const char* what;
        Bytes stream;
    } cases[] = {
        {"between two records", concat({record(Bytes(message.begin(), message.begin() + 100)), empty, tail})},
        {"first", concat({empty, record(message)})},
        {"inside the handshake header", concat({head, empty, empty, body, tail})},
        {"after the message", concat({record(message), empty})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(TLSClientHelloParser::parse(c.stream), parsedHello("example.com"));
        // Only the first 200 prefixes are tried; each may wait or may already yield the name, but
        // none may be invalid.
        for (size_t cut = 0; cut < c.stream.size() && cut < 200; ++cut) {
            const Bytes prefix(c.stream.begin(), c.stream.begin() + static_cast<std::ptrdiff_t>(cut));
            const Outcome outcome = TLSClientHelloParser::parse(prefix);
            ASSERT_TRUE(outcome.isNeedMoreData() || outcome == parsedHello("example.com"))
                << "cut at " << cut;
        }
    }
    // Empty records alone are waited past up to the bound on records, then given up.
    Bytes onlyEmpty;
    // maxRecords empty records; without its last 5-byte record the stream is one short of the
    // bound and still waits.
    for (size_t i = 0; i < TLSClientHelloParser::maxRecords; ++i)
        onlyEmpty.insert(onlyEmpty.end(), empty.begin(), empty.end());
    EXPECT_EQ(TLSClientHelloParser::parse(Bytes(onlyEmpty.begin(), onlyEmpty.end() - 5)),
              Outcome::needMoreData());
    EXPECT_EQ(TLSClientHelloParser::parse(onlyEmpty), Outcome::limitReached());
}

TEST(TLSClientHelloParser, TurnsAwayForeignAndMalformedRecords) {
    const Bytes real = readTestData("tls/clienthello-openssl-s_client.bin");
    // Copies the real stream with one byte replaced: index 0 is the record content type, 2 the
    // minor version, 5 the handshake message type.
    auto with = [&](size_t index, uint8_t value) {
        Bytes changed = real;
        changed[index] = value;
        return changed;
    };
    Bytes secondNotHandshake = reframe(messageOf(real), 100);
    // Offset 5 + 100 is the content type of the second 100-byte record; 23 turns it into an
    // application-data record.
    secondNotHandshake[5 + 100] = 23;
    const struct {
        const char* what;
        Bytes stream;
        Outcome expected;
    } cases[] = {
        {"empty", {}, Outcome::needMoreData()},
        {"content type only", {22}, Outcome::needMoreData()},
        {"HTTP request", ByteWriter().text("GET / HTTP/1.1\r\n").bytes, Outcome::invalid()},
        {"major version 2", {22, 2}, Outcome::invalid()},
        {"alert record", with(0, 21), Outcome::invalid()},
        {"empty record", {22, 3, 1, 0, 0}, Outcome::needMoreData()},
        {"empty record before a server hello",
         {22, 3, 1, 0, 0, 22, 3, 1, 0, 4, 2, 0, 0, 0},
         Outcome::invalid()},
        {"record length 16641", {22, 3, 1, 0x41, 0x01, 1}, Outcome::invalid()},
        {"record length 16640", {22, 3, 1, 0x41, 0x00, 1}, Outcome::needMoreData()},
        {"minor version 5", with(2, 5), Outcome::invalid()},
        {"minor version 4", with(2, 4), parsedHello("example.com")},
        {"minor version 0", with(2, 0), parsedHello("example.com")},
        {"server hello", with(5, 2), Outcome::invalid()},
        {"second record not handshake", secondNotHandshake, Outcome::invalid()},
    };
    // An empty stream, a lone type byte or a lone empty record wait. A wrong content type, major
    // version 2, a minor version above 4, a record length over 16640 (0x4100), or a first message
    // other than a ClientHello is invalid, even after an empty record.
    for (const auto& c : cases) EXPECT_EQ(TLSClientHelloParser::parse(c.stream), c.expected) << c.what;
}

// Every ClientHello its own length fields allow is read, as OpenSSL reads it; a longer length is
// no ClientHello.
TEST(TLSClientHelloParser, ReadsTheLargestClientHello) {
    // A first record that holds only the handshake header.
    auto headerRecord = [](unsigned length) {
        // A 4-byte record carrying only the handshake type and a 24-bit length, so the reader must
        // judge the length before any body arrives.
        return ByteWriter().u8(22).u8(3).u8(1).u16(4).u8(1).u24(length).bytes;
    };
    // 131396 is the largest body the fields allow: 2 version + 32 random + 1+32 session id +
    // 2+65534 cipher suites + 1+255 compression + 2+65535 extensions; one byte more cannot be a
    // ClientHello.
    EXPECT_EQ(TLSClientHelloParser::parse(headerRecord(131396)), Outcome::needMoreData());
    EXPECT_EQ(TLSClientHelloParser::parse(headerRecord(131397)), Outcome::invalid());

    // Each field at its largest, the name after a padding extension that fills the extensions.
    const Bytes nameExtension = extension(0, serverNameList({{0, "big.example"}}));
    // Sized so that the padding's 4-byte header, its data and the name extension fill exactly
    // 65535 bytes of extensions.
    const Bytes padding = extension(21, Bytes(65535 - nameExtension.size() - 4, 0));
    const Bytes largest = clientHello({.sessionIDLength = 32,
                                       .cipherSuitesLength = 65534,
                                       .compressionMethodsLength = 255,
                                       .extensions = concat({padding, nameExtension})});
    // The 131396-byte body plus its 4-byte header, 131400 bytes.
    ASSERT_EQ(largest.size(), TLSClientHelloParser::maxHandshakeSize);
    // In 16384-byte records that is 9 records, the last one 328 bytes long.
    const Bytes stream = reframe(largest, 16384);
    EXPECT_EQ(TLSClientHelloParser::parse(stream), parsedHello("big.example"));
    EXPECT_EQ(TLSClientHelloParser::parse(Bytes(stream.begin(), stream.end() - 1)), Outcome::needMoreData());
    // In small records too, within the bound on records.
    EXPECT_EQ(TLSClientHelloParser::parse(reframe(largest, 256)), parsedHello("big.example"));
    // At 256 bytes per record the message needs 514 records, which add 2570 header bytes, and the
    // stream must still fit maxStreamSize.
    ASSERT_LE(reframe(largest, 256).size(), TLSClientHelloParser::maxStreamSize);
}

// The window of the ClientHello after a retry begins where the first one's records end.
TEST(TLSClientHelloParser, FindsWhereTheFirstClientHellosRecordsEnd) {
    const Bytes message = messageOf(readTestData("tls/clienthello-curl.bin"));
    const Bytes more = {1, 2, 3};
    const Bytes whole = record(message);
    const struct {
        const char* what;
        Bytes stream;
        std::optional<size_t> end;
    } cases[] = {
        {"one record", whole, 5 + message.size()},
        {"one record carrying more", record(concat({message, more})), 5 + message.size() + more.size()},
        {"three records", reframe(message, 200), 3 * 5 + message.size()},
        {"records after it", concat({record(message), record(message)}), 5 + message.size()},
        {"an empty record first", concat({Bytes{22, 3, 1, 0, 0}, record(message)}), 10 + message.size()},
        {"cut short", Bytes(whole.begin(), whole.end() - 1), std::nullopt},
        {"no ClientHello", record(concat({Bytes{2}, Bytes(message.begin() + 1, message.end())})),
         std::nullopt},
    };
    // firstHelloEnd is the offset just past the last record holding a byte of the first
    // ClientHello, with every header before it counted. Three records add 15 header bytes, a
    // leading empty record adds 5, and a record that carries more bytes after the hello counts in
    // full. A cut-short stream or a first message that is not a ClientHello gives no offset.
    for (const auto& c : cases) EXPECT_EQ(TLSClientHelloParser::firstHelloEnd(c.stream), c.end) << c.what;
}

TEST(TLSClientHelloParser, ChecksTheFixedFieldsOfTheMessage) {
    // A session id over 32, a cipher-suite length that is zero or odd, no compression method, or
    // an extensions length one byte off from the block is invalid; a missing or empty extensions
    // block parses with no name.
    const struct {
        const char* what;
        HelloParts parts;
        Outcome expected;
    } cases[] = {
        {"no extensions block", {.extensions = std::nullopt}, parsedHello(std::nullopt)},
        {"empty extensions block", {}, parsedHello(std::nullopt)},
        {"session id 32", {.sessionIDLength = 32}, parsedHello(std::nullopt)},
        {"session id 33", {.sessionIDLength = 33}, Outcome::invalid()},
        {"cipher suites 0", {.cipherSuitesLength = 0}, Outcome::invalid()},
        {"cipher suites 3", {.cipherSuitesLength = 3}, Outcome::invalid()},
        {"compression 0", {.compressionMethodsLength = 0}, Outcome::invalid()},
        {"extensions length one short",
         {.extensions = extension(10, {0, 2, 0, 29}), .extensionsLengthAdjust = -1},
         Outcome::invalid()},
        {"extensions length one long",
         {.extensions = extension(10, {0, 2, 0, 29}), .extensionsLengthAdjust = 1},
         Outcome::invalid()},
        {"extension header cut", {.extensions = Bytes{0, 10, 0}}, Outcome::invalid()},
        {"extension data runs past the block", {.extensions = Bytes{0, 10, 0, 5, 1, 2}}, Outcome::invalid()},
    };
    // Each case is read both as a bare message and as one record, and both readers must give the
    // same outcome.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes message = clientHello(c.parts);
        EXPECT_EQ(TLSClientHelloParser::parseHandshakeMessage(message), c.expected);
        EXPECT_EQ(TLSClientHelloParser::parse(record(message)), c.expected);
    }

    const Bytes good = clientHello({});
    // The message reader needs exactly one whole message: empty input, a trailing byte, a byte cut
    // off or handshake type 2 is invalid.
    EXPECT_EQ(TLSClientHelloParser::parseHandshakeMessage({}), Outcome::invalid());
    EXPECT_EQ(TLSClientHelloParser::parseHandshakeMessage(concat({good, {0}})), Outcome::invalid());
    EXPECT_EQ(TLSClientHelloParser::parseHandshakeMessage(Bytes(good.begin(), good.end() - 1)),
              Outcome::invalid());
    Bytes serverHello = good;
    serverHello[0] = 2;
    EXPECT_EQ(TLSClientHelloParser::parseHandshakeMessage(serverHello), Outcome::invalid());
    // A message cut short is invalid for the message reader, but worth waiting for in a stream.
    const Bytes stream = record(good);
    EXPECT_EQ(TLSClientHelloParser::parse(Bytes(stream.begin(), stream.end() - 1)), Outcome::needMoreData());
}

TEST(TLSClientHelloParser, ReadsTheServerNameExtension) {
    // A small padding extension (type 21) that sits between two server_name extensions in the
    // cases below.
    const Bytes padding = extension(21, Bytes(3, 0));
    // A name is lowercased and loses a trailing dot. An empty name, a space or a 64-byte label is
    // invalid, and entries of other types are skipped. An empty list gives no name, but empty
    // extension data is invalid. A second host name, in the same list or in another server_name
    // extension, makes the hello invalid even when the first name was well-formed.
    const struct {
        const char* what;
        Bytes extensions;
        Outcome expected;
    } cases[] = {
        {"encrypted hello, mixed case, trailing dot",
         concat({extension(0xFE0D, Bytes(8, 7)), extension(0, serverNameList({{0, "WWW.Example.COM."}}))}),
         parsedHello("www.example.com", true)},
        {"encrypted hello without a name", extension(0xFE0D, {}), parsedHello(std::nullopt, true)},
        {"space in the name", extension(0, serverNameList({{0, "bad name.example"}})), Outcome::invalid()},
        {"empty host name", extension(0, serverNameList({{0, ""}})), Outcome::invalid()},
        {"label of 64 bytes", extension(0, serverNameList({{0, std::string(64, 'a') + ".example"}})),
         Outcome::invalid()},
        {"empty list", extension(0, {0, 0}), parsedHello(std::nullopt)},
        {"empty extension data", extension(0, {}), Outcome::invalid()},
        {"list length one short", extension(0, {0, 5, 0, 0, 3, 'a', 'b', 'c'}), Outcome::invalid()},
        {"entry runs past the list", extension(0, {0, 5, 0, 0, 4, 'a', 'b'}), Outcome::invalid()},
        {"entry without its length", extension(0, {0, 2, 0, 0}), Outcome::invalid()},
        {"entry of another type before the host name",
         extension(0, serverNameList({{1, "ignored"}, {0, "first.example"}})), parsedHello("first.example")},
        // Servers resolve these differently (the first, the last, or a refused handshake): no
        // reading may pick a name the server did not.
        {"two host names in one list",
         extension(0, serverNameList({{0, "allowed.example"}, {0, "blocked.example"}})), Outcome::invalid()},
        {"a second host name that is malformed",
         extension(0, serverNameList({{1, "ignored"}, {0, "first.example"}, {0, "bad name"}})),
         Outcome::invalid()},
        {"second extension after one without a host name",
         concat({extension(0, serverNameList({{1, "other"}})), padding,
                 extension(0, serverNameList({{0, "second.example"}}))}),
         Outcome::invalid()},
        {"two extensions naming different hosts",
         concat({extension(0, serverNameList({{0, "allowed.example"}})), padding,
                 extension(0, serverNameList({{0, "blocked.example"}}))}),
         Outcome::invalid()},
        {"malformed extension after a found name",
         concat({extension(0, serverNameList({{0, "found.example"}})), extension(0, {0xFF, 0xFF, 1})}),
         Outcome::invalid()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(TLSClientHelloParser::parseHandshakeMessage(clientHello({.extensions = c.extensions})),
                  c.expected);
    }
}

}  // namespace
}  // namespace tovrin
