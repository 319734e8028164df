#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TovrinCore/inspection/OutboundInspector.h"
#include "TovrinCore/inspection/QUICInitialAssembler.h"
#include "tests/inspection/Hex.h"
#include "tests/inspection/WireBytes.h"
#include "tests/support/QUICProtector.h"

namespace tovrin {
namespace {

using test::ackFrame;
using test::Bytes;
using test::cryptoFrame;
using test::InitialPacket;
using test::join;
using test::padded;
using Outcome = ParseOutcome<TLSClientHello>;

const Outcome examplesHello = Outcome::parsed(TLSClientHello{"example.com", false});

Outcome consumeOnce(const Bytes& datagram) {
    QUICInitialAssembler assembler;
    return assembler.consume(datagram);
}

// A ClientHello a real client sent (its record header removed): it names example.com.
Bytes clientHello() {
    const Bytes stream = test::readTestData("tls/clienthello-openssl-s_client.bin");
    return Bytes(stream.begin() + 5, stream.end());
}

Bytes range(const Bytes& bytes, size_t from, size_t to) {
    return Bytes(bytes.begin() + static_cast<ptrdiff_t>(from), bytes.begin() + static_cast<ptrdiff_t>(to));
}

Bytes initialWith(Bytes payload, uint32_t packetNumber = 0) {
    InitialPacket packet;
    packet.payload = std::move(payload);
    packet.packetNumber = packetNumber;
    return packet.protect();
}

TEST(QUICInitialAssembler, ReadsThePublishedClientInitialsOfBothVersions) {
    for (const char* file : {"rfc9001-client-initial.hex", "rfc9369-client-initial.hex"}) {
        const Bytes packet = test::hexFile(file);
        ASSERT_EQ(packet.size(), 1200u);
        EXPECT_EQ(consumeOnce(packet), examplesHello) << file;
        // Zero bytes after the packet end the walk without harm.
        EXPECT_EQ(consumeOnce(join({packet, Bytes(300, 0)})), examplesHello) << file;
        EXPECT_EQ(OutboundInspector::quic(packet), SNIInspection::found("example.com", false)) << file;
    }
}

// A datagram a server discards whole is not read and fixes nothing: the flow's Initial in the next
// datagram is read as if it came first. Only a clear fixed bit, which a server may or may not
// read, leaves the flight without a name.
TEST(QUICInitialAssembler, PassesOverDatagramsAServerDiscardsWhole) {
    const Bytes rfc = test::hexFile("rfc9001-client-initial.hex");
    auto with = [&](size_t index, uint8_t value) {
        Bytes changed = rfc;
        changed[index] = value;
        return changed;
    };
    const struct {
        const char* name;
        Bytes datagram;
    } cases[] = {
        {"empty", {}},
        {"short-header packet first", join({Bytes{0x41, 0x00, 0x01}, rfc})},
        {"only a Handshake packet", test::otherLongHeaderPacket(2, 40)},
        {"zero bytes alone", Bytes(1200, 0)},
        {"unknown version", with(1, 0xFF) /* 0xFF000001 */},
        {"draft version", join({Bytes{0xC3, 0xFF, 0x00, 0x00, 0x1D}, range(rfc, 5, rfc.size())})},
        {"destination ID of 21 bytes", with(5, 21)},
        {"truncated in the version", range(rfc, 0, 3)},
        {"truncated in the connection ID", range(rfc, 0, 9)},
        {"truncated packet", range(rfc, 0, 1199)},
        {"flipped ciphertext bit", with(600, static_cast<uint8_t>(rfc[600] ^ 0x01))},
        {"flipped tag bit", with(1199, static_cast<uint8_t>(rfc[1199] ^ 0x80))},
        // The token length sits at byte 15 of this packet.
        {"token longer than the datagram", join({range(rfc, 0, 15), Bytes{0x44, 0x00}, Bytes(100, 0)})},
        {"token past the end", join({range(rfc, 0, 15), Bytes{0x40, 0x50}, Bytes(60, 0)})},
        {"0-RTT and Handshake packets",
         join({test::otherLongHeaderPacket(1, 40), test::otherLongHeaderPacket(2, 40)})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(consumeOnce(c.datagram), Outcome::needMoreData()) << c.name;
        QUICInitialAssembler assembler;
        EXPECT_EQ(assembler.consume(c.datagram), Outcome::needMoreData()) << c.name;
        EXPECT_EQ(assembler.consume(rfc), examplesHello) << c.name;
    }
    EXPECT_EQ(consumeOnce(with(0, static_cast<uint8_t>(rfc[0] & ~0x40))), Outcome::invalid());

    // Other long-header packets are skipped by their length, and the Initial after them is read,
    // unless its connection ID differs from the first packet's: a server ignores it then.
    const Bytes rfcID = range(rfc, 6, 14);
    EXPECT_EQ(consumeOnce(join({test::otherLongHeaderPacket(2, 30, QUICInitialKeys::v1Number, rfcID), rfc})),
              examplesHello);
    EXPECT_EQ(consumeOnce(join({test::otherLongHeaderPacket(2, 30), rfc})), Outcome::needMoreData());
    // Behind a packet that was read, a malformed one ends the walk and the read packet stands.
    EXPECT_EQ(consumeOnce(join({rfc, Bytes{0xC0, 0xFF, 0x00}})), examplesHello);
}

// Each packet number is decoded against the largest one read, as a server decodes it, and the
// packet is opened with the full number; a packet whose number was read before is not read again.
TEST(QUICInitialAssembler, DecodesPacketNumbersAgainstTheLargestRead) {
    const Bytes hello = clientHello();
    const size_t cut = 300;
    auto packet = [&](size_t from, size_t to, uint64_t number, size_t numberLength) {
        InitialPacket built;
        built.packetNumber = number;
        built.numberLength = numberLength;
        built.payload = cryptoFrame(from, range(hello, from, to));
        return padded(built.protect());
    };
    {
        // 0x2d after 300 is packet 301; sealed as 301 it opens.
        QUICInitialAssembler assembler;
        EXPECT_EQ(assembler.consume(packet(0, cut, 300, 2)), Outcome::needMoreData());
        EXPECT_EQ(assembler.consume(packet(cut, hello.size(), 301, 1)), examplesHello);
    }
    {
        // Sealed as 45, what the byte says alone, it does not open: nothing is read.
        QUICInitialAssembler assembler;
        EXPECT_EQ(assembler.consume(packet(0, cut, 300, 2)), Outcome::needMoreData());
        EXPECT_EQ(assembler.consume(packet(cut, hello.size(), 45, 1)), Outcome::needMoreData());
        EXPECT_EQ(assembler.consume(packet(cut, hello.size(), 302, 2)), examplesHello);
    }
    {
        // Across the window's edge: 0x00 in one byte after 255 is 256.
        QUICInitialAssembler assembler;
        EXPECT_EQ(assembler.consume(packet(0, cut, 255, 1)), Outcome::needMoreData());
        EXPECT_EQ(assembler.consume(packet(cut, hello.size(), 256, 1)), examplesHello);
    }
    {
        // A second packet with a number read before is discarded, also when it opens.
        QUICInitialAssembler assembler;
        EXPECT_EQ(assembler.consume(packet(0, cut, 7, 2)), Outcome::needMoreData());
        EXPECT_EQ(assembler.consume(packet(cut, hello.size(), 7, 2)), Outcome::needMoreData());
        EXPECT_EQ(assembler.consume(packet(cut, hello.size(), 8, 2)), examplesHello);
    }
}

// The server's first Initial names the connection ID the client moves to. Read from the server's
// Initial published with the client's (its answer to the client's empty ID), and then from built
// ones: only an Initial the client would open counts.
TEST(QUICInitialAssembler, ReadsTheConnectionIDTheServerChose) {
    const Bytes published = test::fromHex(
        "cf000000010008f067a5502a4262b5004075c0d95a482cd0991cd25b0aac406a5816b6394100f37a1c69797554780bb3"
        "8cc5a99f5ede4cf73c3ec2493a1839b3dbcba3f6ea46c5b7684df3548e7ddeb9c3bf9c73cc3f3bded74b562bfb19fb84"
        "022f8ef4cdd93795d77d06edbb7aaf2f58891850abbdca3d20398c276456cbc42158407dd074ee");
    QUICInitialAssembler assembler;
    EXPECT_EQ(assembler.serverConnectionID(published), std::nullopt);  // no client Initial read yet
    EXPECT_EQ(assembler.consume(test::hexFile("rfc9001-client-initial.hex")), examplesHello);
    EXPECT_EQ(assembler.serverConnectionID(published), test::fromHex("f067a5502a4262b5"));
    // Behind a packet of another type, and with one bit flipped (it no longer opens).
    EXPECT_EQ(assembler.serverConnectionID(
                  join({test::otherLongHeaderPacket(2, 30, QUICInitialKeys::v1Number, {}), published})),
              test::fromHex("f067a5502a4262b5"));
    Bytes flipped = published;
    flipped[60] ^= 0x01;
    EXPECT_EQ(assembler.serverConnectionID(flipped), std::nullopt);

    const Bytes hello = clientHello();
    const Bytes clientChosen = test::fromHex("8394c8f03e515708");
    const Bytes serverChosen = test::fromHex("5300a1b2c3d4e5f6071829");
    auto server = [&](const Bytes& to, const Bytes& keysFrom, QUICInitialKeys::Version version) {
        InitialPacket built;
        built.sender = QUICInitialKeys::Sender::server;
        built.version = version;
        built.destination = to;
        built.source = serverChosen;
        built.keysFrom = keysFrom;
        built.payload = ackFrame(0);
        return built.protect();
    };
    InitialPacket head;
    head.payload = cryptoFrame(0, range(hello, 0, 300));
    QUICInitialAssembler flow;
    EXPECT_EQ(flow.consume(padded(head.protect())), Outcome::needMoreData());
    const Bytes clientOwn = head.source;
    EXPECT_EQ(flow.serverConnectionID(server(clientOwn, clientChosen, QUICInitialKeys::Version::v1)),
              serverChosen);
    EXPECT_EQ(flow.serverConnectionID(server(clientOwn, serverChosen, QUICInitialKeys::Version::v1)),
              std::nullopt)
        << "sealed with other keys";
    EXPECT_EQ(
        flow.serverConnectionID(server(test::fromHex("0a0b"), clientChosen, QUICInitialKeys::Version::v1)),
        std::nullopt)
        << "addressed to another client ID";
    EXPECT_EQ(flow.serverConnectionID(server(clientOwn, clientChosen, QUICInitialKeys::Version::v2)),
              std::nullopt)
        << "of another version";
    // A client's Initial, sealed with the client's keys, is no answer.
    EXPECT_EQ(flow.serverConnectionID(padded(head.protect())), std::nullopt);

    // Once given, CRYPTO data under that ID completes the ClientHello.
    InitialPacket tail;
    tail.destination = serverChosen;
    tail.keysFrom = clientChosen;
    tail.packetNumber = 1;
    tail.payload = cryptoFrame(300, range(hello, 300, hello.size()));
    flow.acceptServerConnectionID(serverChosen);
    EXPECT_EQ(flow.consume(padded(tail.protect())), examplesHello);
}

// A client may send a packet of a reserved version (to force version negotiation) or a 0-RTT packet
// before the Initial that carries its ClientHello: the inspection must wait for that Initial, or
// the flow would pass by its address alone.
TEST(QUICInitialAssembler, WaitsForTheInitialBehindPacketsThatMayPrecedeIt) {
    const Bytes rfc = test::hexFile("rfc9001-client-initial.hex");
    const struct {
        const char* name;
        Bytes first;
    } cases[] = {
        {"reserved version", test::reservedVersionPacket(1200)},
        {"reserved version, short", test::reservedVersionPacket(7, 0xFAFAFAFA)},
        {"0-RTT", test::otherLongHeaderPacket(1, 40)},
        {"0-RTT of version 2", test::otherLongHeaderPacket(2, 40, QUICInitialKeys::v2Number)},
        {"0-RTT padded with zeros", join({test::otherLongHeaderPacket(1, 40), Bytes(1100, 0)})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(consumeOnce(c.first), Outcome::needMoreData()) << c.name;
        EXPECT_EQ(OutboundInspector::quic(c.first), SNIInspection::needMoreData()) << c.name;
        // The Initial in the next datagram is read, fed alone or joined to the first.
        QUICInitialAssembler assembler;
        EXPECT_EQ(assembler.consume(c.first), Outcome::needMoreData()) << c.name;
        EXPECT_EQ(assembler.consume(rfc), examplesHello) << c.name;
        const std::vector<size_t> ends = {c.first.size()};
        EXPECT_EQ(OutboundInspector::quic(join({c.first, rfc}), ends),
                  SNIInspection::found("example.com", false))
            << c.name;
        // Read as one datagram, the Initial behind them is not read: a server stops where they end
        // (or ignores a packet of another connection ID behind them).
        EXPECT_EQ(OutboundInspector::quic(join({c.first, rfc})), SNIInspection::needMoreData()) << c.name;
    }
    // Within the limits: the inspector still gives up past its byte limit.
    const Bytes tooLong = test::reservedVersionPacket(OutboundInspector::maxQUICBytes + 1);
    EXPECT_EQ(OutboundInspector::quic(tooLong), SNIInspection::notFound());
}

// A client protects all its Initial packets with the keys of its first Initial, also once it has
// switched to the connection ID the server chose; after a Retry it starts over under keys of the
// ID the Retry gave. The flow's first Initial fixes the keys: packets they do not open are not
// read and change nothing, and CRYPTO data under another ID (which the server reads only if it
// chose that ID, which the filter cannot see) leaves the flight without a name.
TEST(QUICInitialAssembler, KeepsTheKeysOfTheFlowsFirstInitial) {
    const Bytes hello = clientHello();
    const size_t cut = 300;
    const Bytes clientChosen = test::fromHex("8394c8f03e515708");
    const Bytes serverChosen = test::fromHex("5300a1b2c3d4e5f6071829");
    InitialPacket head;
    head.destination = clientChosen;
    head.payload = cryptoFrame(0, range(hello, 0, cut));
    InitialPacket tail;
    tail.destination = clientChosen;
    tail.packetNumber = 1;
    tail.payload = cryptoFrame(cut, range(hello, cut, hello.size()));
    {
        QUICInitialAssembler assembler;
        EXPECT_EQ(assembler.consume(padded(head.protect())), Outcome::needMoreData());
        EXPECT_EQ(assembler.consume(padded(tail.protect())), examplesHello);
    }
    InitialPacket switched = tail;
    switched.destination = serverChosen;
    switched.keysFrom = clientChosen;
    {
        QUICInitialAssembler assembler;
        EXPECT_EQ(assembler.consume(padded(head.protect())), Outcome::needMoreData());
        EXPECT_EQ(assembler.consume(padded(switched.protect())), Outcome::invalid());
    }
    // Under the server's ID, a packet without CRYPTO data (an ACK of the server's Initial) is read
    // without harm.
    InitialPacket acknowledging = switched;
    acknowledging.packetNumber = 2;
    acknowledging.payload = ackFrame(0);
    {
        QUICInitialAssembler assembler;
        EXPECT_EQ(assembler.consume(padded(head.protect())), Outcome::needMoreData());
        EXPECT_EQ(assembler.consume(padded(acknowledging.protect())), Outcome::needMoreData());
        EXPECT_EQ(assembler.consume(padded(tail.protect())), examplesHello);
    }

    // A restart after a Retry is not read: the first attempt stays incomplete and names nothing.
    const Bytes retryChosen = test::fromHex("0102030405060708");
    InitialPacket again = head;
    again.destination = retryChosen;
    again.payload = cryptoFrame(0, hello);
    {
        QUICInitialAssembler assembler;
        EXPECT_EQ(assembler.consume(padded(head.protect())), Outcome::needMoreData());
        EXPECT_EQ(assembler.consume(padded(again.protect())), Outcome::needMoreData());
    }
    // Keys of another ID do not open the packet: it is passed over, and the flow's own tail read.
    InitialPacket stranger = tail;
    stranger.keysFrom = retryChosen;
    QUICInitialAssembler assembler;
    EXPECT_EQ(assembler.consume(padded(head.protect())), Outcome::needMoreData());
    EXPECT_EQ(assembler.consume(padded(stranger.protect())), Outcome::needMoreData());
    EXPECT_EQ(assembler.consume(padded(tail.protect())), examplesHello);
}

TEST(QUICInitialAssembler, UsesUpItsDatagrams) {
    QUICInitialAssembler assembler;
    const Bytes first = padded(initialWith(cryptoFrame(0, range(clientHello(), 0, 10))));
    for (int i = 0; i < QUICInitialAssembler::maxDatagrams; ++i) {
        EXPECT_EQ(assembler.consume(first), Outcome::needMoreData()) << i;
    }
    EXPECT_EQ(assembler.consume(test::hexFile("rfc9001-client-initial.hex")), Outcome::invalid());
}

TEST(QUICInitialAssembler, WalksTheFramesItKnows) {
    const Bytes hello = clientHello();
    const Bytes crypto = cryptoFrame(0, hello);
    const struct {
        const char* name;
        Bytes payload;
        Outcome expected;
    } cases[] = {
        {"padding, ping and an ACK of 64 ranges around CRYPTO",
         join({Bytes{0x00, 0x01, 0x00}, ackFrame(64), crypto, Bytes{0x01}, Bytes(200, 0)}), examplesHello},
        {"ACK with ECN counts", join({ackFrame(3, true), crypto}), examplesHello},
        {"ACK of 65 ranges", join({ackFrame(65), crypto}), Outcome::invalid()},
        {"truncated ACK", join({crypto, range(ackFrame(2), 0, 8)}), Outcome::invalid()},
        {"STREAM frame", join({crypto, Bytes{0x08, 0x00, 0x01, 0x61}}), Outcome::invalid()},
        {"CONNECTION_CLOSE frame", join({Bytes{0x1C, 0x00, 0x00, 0x00}, crypto}), Outcome::invalid()},
        {"CRYPTO data past the payload", range(crypto, 0, crypto.size() - 1), Outcome::invalid()},
        {"CRYPTO reaching 16385", cryptoFrame(16000, Bytes(385, 1)), Outcome::invalid()},
        {"CRYPTO reaching 16384", cryptoFrame(16000, Bytes(384, 1)), Outcome::needMoreData()},
        {"only padding", Bytes(100, 0), Outcome::needMoreData()},
        {"stream not starting with a ClientHello", cryptoFrame(0, Bytes{2, 0, 0, 1, 0}), Outcome::invalid()},
        {"ClientHello longer than the stream allows", cryptoFrame(0, Bytes{1, 0, 0x3F, 0xFD}),
         Outcome::invalid()},
        {"longest ClientHello still awaited", cryptoFrame(0, Bytes{1, 0, 0x3F, 0xFC}),
         Outcome::needMoreData()},
    };
    for (const auto& c : cases) EXPECT_EQ(consumeOnce(padded(initialWith(c.payload))), c.expected) << c.name;
}

TEST(QUICInitialAssembler, AssemblesAClientHelloFromPiecesInAnyOrder) {
    const Bytes hello = clientHello();
    const size_t cut = 150;
    const Bytes head = cryptoFrame(0, range(hello, 0, cut));
    const Bytes tail = cryptoFrame(cut, range(hello, cut, hello.size()));

    // Two Initial packets coalesced in one datagram.
    EXPECT_EQ(consumeOnce(padded(join({initialWith(head, 0), initialWith(tail, 1)}))), examplesHello);

    // The same two packets in two datagrams to one assembler.
    {
        QUICInitialAssembler assembler;
        EXPECT_EQ(assembler.consume(padded(initialWith(head, 0))), Outcome::needMoreData());
        EXPECT_EQ(assembler.consume(padded(initialWith(tail, 1))), examplesHello);
    }
    // The later part first: nothing until the gap is filled.
    {
        QUICInitialAssembler assembler;
        EXPECT_EQ(assembler.consume(padded(initialWith(tail, 0))), Outcome::needMoreData());
        EXPECT_EQ(assembler.consume(padded(initialWith(head, 1))), examplesHello);
    }
    // Out of order within one packet, with a repeated overlapping range.
    EXPECT_EQ(consumeOnce(padded(
                  initialWith(join({tail, Bytes{0x01}, cryptoFrame(10, range(hello, 10, 40)), head})))),
              examplesHello);

    // A packet with another connection ID behind the first one of its datagram is ignored by a
    // server, and not read.
    InitialPacket other;
    other.destination = test::fromHex("0011223344556677889900aabbccddeeff001122");
    other.packetNumber = 1;
    other.payload = tail;
    EXPECT_EQ(consumeOnce(padded(join({initialWith(head, 0), other.protect()}))), Outcome::needMoreData());

    // Version 2, a token, and a four-byte packet number.
    InitialPacket v2;
    v2.version = QUICInitialKeys::Version::v2;
    v2.token = Bytes(30, 0xAA);
    v2.numberLength = 4;
    v2.packetNumber = 0x01020304;
    v2.payload = join({head, tail});
    EXPECT_EQ(consumeOnce(padded(v2.protect())), examplesHello);
}

TEST(QUICInitialAssembler, PassesOverPacketsTooShortForHeaderProtection) {
    // The packet must reach 20 bytes past the packet number's start.
    InitialPacket packet;
    packet.numberLength = 1;
    packet.payload = {0x01, 0x00, 0x00};  // packet number + payload + tag = 20 bytes
    const Bytes sent = packet.protect();
    EXPECT_EQ(consumeOnce(padded(sent)), Outcome::needMoreData());
    // One byte less, with the Length field (just before the packet number) saying so.
    const size_t numberStart = sent.size() - 20;
    Bytes shortened = range(sent, 0, sent.size() - 1);
    shortened[numberStart - 1] = static_cast<uint8_t>(shortened[numberStart - 1] - 1);
    EXPECT_EQ(consumeOnce(padded(shortened)), Outcome::needMoreData());
    // A server drops it, and reads the flow's Initial after it.
    QUICInitialAssembler assembler;
    EXPECT_EQ(assembler.consume(padded(shortened)), Outcome::needMoreData());
    EXPECT_EQ(assembler.consume(test::hexFile("rfc9001-client-initial.hex")), examplesHello);
}

// Clients pad a datagram to 1200 bytes, also with zeros after the last packet. A server reads
// nothing of a datagram past such zeros; the next datagram starts at its own boundary, which the
// joined outbound bytes of a flow carry along.
TEST(QUICInitialAssembler, ReadsJoinedDatagramsAtTheirBoundaries) {
    const Bytes hello = clientHello();
    Bytes first = initialWith(cryptoFrame(0, range(hello, 0, 100)), 0);
    first.resize(1200, 0);
    const Bytes second = padded(initialWith(cryptoFrame(100, range(hello, 100, hello.size())), 1));
    const std::vector<size_t> ends = {first.size()};
    EXPECT_EQ(OutboundInspector::quic(join({first, second}), ends),
              SNIInspection::found("example.com", false));
    // Without the boundary the zeros end the reading.
    EXPECT_EQ(consumeOnce(join({first, second})), Outcome::needMoreData());
    EXPECT_EQ(consumeOnce(join({first, Bytes{0x41, 0x01}})), Outcome::needMoreData());
    // Once the flow's first Initial is read, a datagram a server reads nothing of changes nothing.
    QUICInitialAssembler assembler;
    EXPECT_EQ(assembler.consume(first), Outcome::needMoreData());
    EXPECT_EQ(assembler.consume(Bytes(1200, 0)), Outcome::needMoreData());
    EXPECT_EQ(assembler.consume(join({Bytes{0x41, 0x01}, second})), Outcome::needMoreData());
    EXPECT_EQ(assembler.consume(second), examplesHello);
}

// CRYPTO data at an offset never changes: a repeated copy is harmless, a different one leaves the
// flight without a name for good.
TEST(QUICInitialAssembler, KeepsTheFirstCopyOfCryptoData) {
    const Bytes hello = clientHello();
    Bytes changed = hello;
    changed[200] ^= 0x01;
    {
        QUICInitialAssembler assembler;
        EXPECT_EQ(assembler.consume(padded(initialWith(cryptoFrame(150, range(hello, 150, 250)), 0))),
                  Outcome::needMoreData());
        EXPECT_EQ(assembler.consume(padded(initialWith(cryptoFrame(0, hello), 1))), examplesHello);
    }
    QUICInitialAssembler assembler;
    EXPECT_EQ(assembler.consume(padded(initialWith(cryptoFrame(150, range(hello, 150, 250)), 0))),
              Outcome::needMoreData());
    EXPECT_EQ(assembler.consume(padded(initialWith(cryptoFrame(0, changed), 1))), Outcome::invalid());
    EXPECT_EQ(assembler.consume(padded(initialWith(cryptoFrame(0, hello), 2))), Outcome::invalid());
    // An empty CRYPTO frame, also before any data, holds nothing.
    EXPECT_EQ(consumeOnce(padded(initialWith(join({cryptoFrame(0, {}), cryptoFrame(5, {})})))),
              Outcome::needMoreData());
}

}  // namespace
}  // namespace tovrin
