/*
 * Checks that OutboundInspector turns the outcomes of the TLS, HTTP and QUIC readers into an
 * SNIInspection: found with a name and an encrypted-ClientHello flag, needMoreData, or notFound.
 * ClientHello bytes are either loaded from test data or built field by field with ByteWriter, and
 * the QUIC cases wrap the same handshake message in a protected, padded Initial packet.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TovrinCore/inspection/OutboundInspector.h"
#include "tests/inspection/Hex.h"
#include "tests/inspection/WireBytes.h"
#include "tests/support/QUICProtector.h"

namespace tovrin {
namespace {

using test::Bytes;

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

TEST(OutboundInspector, FoldsTheTLSReadersOutcome) {
    const Bytes curl = test::readTestData("tls/clienthello-curl.bin");
    // A truncated or empty hello asks for more data, while bytes that are not TLS at all, such as
    // an HTTP request, give notFound.
    EXPECT_EQ(OutboundInspector::tls(curl), SNIInspection::found("www.example.org", false));
    EXPECT_EQ(OutboundInspector::tls(Bytes(curl.begin(), curl.begin() + 100)), SNIInspection::needMoreData());
    EXPECT_EQ(OutboundInspector::tls({}), SNIInspection::needMoreData());
    EXPECT_EQ(OutboundInspector::tls(text("GET / HTTP/1.1\r\n")), SNIInspection::notFound());

    // A whole ClientHello without extensions, hence without a server name.
    test::ByteWriter hello;
    // version, random, empty session id, one cipher suite, one compression method
    hello.u8(1).u24(2 + 32 + 1 + 2 + 2 + 1 + 1).u16(0x0303).zeros(32).u8(0).u16(2).u16(0x1301).u8(1).u8(0);
    test::ByteWriter record;
    // Record type 22 and version bytes 3 and 1 frame the hello in a handshake record, with a
    // 16-bit length.
    record.u8(22).u8(3).u8(1).u16(static_cast<unsigned>(hello.bytes.size())).raw(hello.bytes);
    EXPECT_EQ(OutboundInspector::tls(record.bytes), SNIInspection::notFound());
}

TEST(OutboundInspector, FoldsTheHTTPReadersOutcome) {
    EXPECT_EQ(OutboundInspector::http(text("GET / HTTP/1.1\r\nHost: Example.org:80\r\n\r\n")),
              SNIInspection::found("example.org", false));
    EXPECT_EQ(OutboundInspector::http(text("GET / HTTP/1.1\r\n")), SNIInspection::needMoreData());
    // The parser's invalid outcome for an address is reported as notFound.
    EXPECT_EQ(OutboundInspector::http(text("GET / HTTP/1.1\r\nHost: 10.0.0.1\r\n\r\n")),
              SNIInspection::notFound());
}

TEST(OutboundInspector, InspectsQUICBuffersUpToTheLimit) {
    Bytes buffer = test::hexFile("rfc9001-client-initial.hex");
    // Padding with zeros up to maxQUICBytes still yields the name; one byte past that gives
    // notFound.
    buffer.resize(OutboundInspector::maxQUICBytes, 0);
    EXPECT_EQ(OutboundInspector::quic(buffer), SNIInspection::found("example.com", false));
    buffer.push_back(0);
    EXPECT_EQ(OutboundInspector::quic(buffer), SNIInspection::notFound());
    // A datagram a server discards whole (empty, or a packet whose Length reaches past its end)
    // leaves the reader waiting for the flight.
    EXPECT_EQ(OutboundInspector::quic({}), SNIInspection::needMoreData());
    // Cutting the datagram at 600 bytes leaves a packet whose Length runs past its end, which asks
    // for more data.
    EXPECT_EQ(OutboundInspector::quic(Bytes(buffer.begin(), buffer.begin() + 600)),
              SNIInspection::needMoreData());
}

// The flag of an encrypted-ClientHello extension is carried through, from QUIC as from TLS.
TEST(OutboundInspector, ReportsTheEncryptedClientHelloFlag) {
    const std::string name = "Cover.Example.NET";
    test::ByteWriter extensions;
    // The server_name extension (type 0) has a length of name + 5: a 2-byte list length, a 1-byte
    // name type and a 2-byte name length. The list length is name + 3.
    extensions.u16(0).u16(static_cast<unsigned>(name.size() + 5)).u16(static_cast<unsigned>(name.size() + 3));
    extensions.u8(0).u16(static_cast<unsigned>(name.size())).text(name);
    // Extension 0xFE0D, with a 4-byte body, is what sets the flag expected as true below.
    extensions.u16(0xFE0D).u16(4).u32(0x00010001);
    test::ByteWriter body;
    body.u16(0x0303).zeros(32).u8(0).u16(2).u16(0x1301).u8(1).u8(0);
    body.u16(static_cast<unsigned>(extensions.bytes.size())).raw(extensions.bytes);
    test::ByteWriter message;
    message.u8(1).u24(static_cast<unsigned>(body.bytes.size())).raw(body.bytes);

    // The mixed-case name is expected back in lower case.
    const auto expected = SNIInspection::found("cover.example.net", true);
    test::ByteWriter record;
    record.u8(22).u8(3).u8(1).u16(static_cast<unsigned>(message.bytes.size())).raw(message.bytes);
    EXPECT_EQ(OutboundInspector::tls(record.bytes), expected);

    test::InitialPacket packet;
    // The same handshake message, without a record header, goes at offset 0 of a CRYPTO frame in a
    // protected Initial.
    packet.payload = test::cryptoFrame(0, message.bytes);
    EXPECT_EQ(OutboundInspector::quic(test::padded(packet.protect())), expected);
}

}  // namespace
}  // namespace tovrin
