#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TovrinCore/inspection/OutboundInspector.h"
#include "TovrinCore/inspection/QUICInitialAssembler.h"
#include "tests/inspection/Hex.h"
#include "tests/inspection/OutcomePrinters.h"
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
    // A clear fixed bit: a packet sealed so is read by a server that offered to accept it and
    // dropped by others, so the flight names nothing; one whose bit was cleared after it was sealed
    // opens for no server.
    EXPECT_EQ(consumeOnce(with(0, static_cast<uint8_t>(rfc[0] & ~0x40))), Outcome::needMoreData());
    InitialPacket greased;
    greased.clearFixedBit = true;
    greased.token = Bytes(24, 0x7E);
    greased.payload = cryptoFrame(0, clientHello());
    EXPECT_EQ(consumeOnce(padded(greased.protect())), Outcome::invalid());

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

QUICInitialAssembler::ServerAnswer chose(const Bytes& id) {
    return {QUICInitialAssembler::ServerAnswer::Kind::initial, {id.begin(), id.end()}};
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
    EXPECT_EQ(assembler.serverAnswer(published), std::nullopt);  // no client Initial read yet
    EXPECT_EQ(assembler.consume(test::hexFile("rfc9001-client-initial.hex")), examplesHello);
    EXPECT_EQ(assembler.serverAnswer(published), chose(test::fromHex("f067a5502a4262b5")));
    // Behind a packet of another type, and with one bit flipped (it no longer opens).
    EXPECT_EQ(assembler.serverAnswer(
                  join({test::otherLongHeaderPacket(2, 30, QUICInitialKeys::v1Number, {}), published})),
              chose(test::fromHex("f067a5502a4262b5")));
    Bytes flipped = published;
    flipped[60] ^= 0x01;
    EXPECT_EQ(assembler.serverAnswer(flipped), std::nullopt);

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
    EXPECT_EQ(flow.serverAnswer(server(clientOwn, clientChosen, QUICInitialKeys::Version::v1)),
              chose(serverChosen));
    EXPECT_EQ(flow.serverAnswer(server(clientOwn, serverChosen, QUICInitialKeys::Version::v1)), std::nullopt)
        << "sealed with other keys";
    EXPECT_EQ(flow.serverAnswer(server(test::fromHex("0a0b"), clientChosen, QUICInitialKeys::Version::v1)),
              std::nullopt)
        << "addressed to another client ID";
    EXPECT_EQ(flow.serverAnswer(server(clientOwn, clientChosen, QUICInitialKeys::Version::v2)), std::nullopt)
        << "of another version";
    // A client's Initial, sealed with the client's keys, is no answer.
    EXPECT_EQ(flow.serverAnswer(padded(head.protect())), std::nullopt);

    // Once given, CRYPTO data under that ID completes the ClientHello.
    InitialPacket tail;
    tail.destination = serverChosen;
    tail.keysFrom = clientChosen;
    tail.packetNumber = 1;
    tail.payload = cryptoFrame(300, range(hello, 300, hello.size()));
    flow.acceptServerAnswer(chose(serverChosen));
    EXPECT_EQ(flow.consume(padded(tail.protect())), examplesHello);
}

// A Retry answers the client's first Initial with a token and a new connection ID; a client takes
// it only when its integrity tag holds over the ID it first sent to. Read from the Retry packets
// published with the client Initials of both versions, and from changed ones.
TEST(QUICInitialAssembler, ReadsARetryWhoseIntegrityTagHolds) {
    const struct {
        const char* initial;
        const char* retry;
    } vectors[] = {
        {"rfc9001-client-initial.hex",
         "ff000000010008f067a5502a4262b5746f6b656e04a265ba2eff4d829058fb3f0f2496ba"},
        {"rfc9369-client-initial.hex",
         "cf6b3343cf0008f067a5502a4262b5746f6b656ec8646ce8bfe33952d955543665dcc7b6"},
    };
    const QUICInitialAssembler::ServerAnswer retried{QUICInitialAssembler::ServerAnswer::Kind::retry,
                                                     {0xf0, 0x67, 0xa5, 0x50, 0x2a, 0x42, 0x62, 0xb5}};
    for (const auto& vector : vectors) {
        SCOPED_TRACE(vector.initial);
        const Bytes retry = test::fromHex(vector.retry);
        QUICInitialAssembler assembler;
        EXPECT_EQ(assembler.serverAnswer(retry), std::nullopt);  // no client Initial read yet
        EXPECT_EQ(assembler.consume(test::hexFile(vector.initial)), examplesHello);
        EXPECT_EQ(assembler.serverAnswer(retry), retried);
        Bytes changedTag = retry;
        changedTag.back() ^= 0x01;
        EXPECT_EQ(assembler.serverAnswer(changedTag), std::nullopt);
        Bytes changedToken = retry;
        changedToken[retry.size() - 17] ^= 0x01;
        EXPECT_EQ(assembler.serverAnswer(changedToken), std::nullopt);
        // The tag holds only over the ID the client first sent to.
        QUICInitialAssembler other;
        InitialPacket elsewhere;
        elsewhere.version = QUICInitialKeys::Version::v1;
        elsewhere.destination = test::fromHex("0001020304050607");
        elsewhere.source = {};
        elsewhere.payload = cryptoFrame(0, clientHello());
        EXPECT_EQ(other.consume(padded(elsewhere.protect())), examplesHello);
        EXPECT_EQ(other.serverAnswer(retry), std::nullopt);
    }
    // After it the server keeps nothing of the flight: nothing more is read into it.
    QUICInitialAssembler assembler;
    InitialPacket head;
    head.source = {};
    head.payload = cryptoFrame(0, range(clientHello(), 0, 300));
    EXPECT_EQ(assembler.consume(padded(head.protect())), Outcome::needMoreData());
    const auto answer = assembler.serverAnswer(test::fromHex(vectors[0].retry));
    ASSERT_EQ(answer, retried);
    assembler.acceptServerAnswer(*answer);
    EXPECT_TRUE(assembler.isRetried());
    InitialPacket tail = head;
    tail.packetNumber = 1;
    tail.payload = cryptoFrame(300, range(clientHello(), 300, clientHello().size()));
    EXPECT_EQ(assembler.consume(padded(tail.protect())), Outcome::needMoreData());
    EXPECT_EQ(assembler.datagramsRead(), 1);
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
    // A server drops data under an ID it did not choose: once its choice is known, such a packet
    // changes nothing, and before, one that only repeats what was read changes nothing either.
    {
        QUICInitialAssembler assembler;
        EXPECT_EQ(assembler.consume(padded(head.protect())), Outcome::needMoreData());
        InitialPacket repeated = switched;
        repeated.payload = cryptoFrame(100, range(hello, 100, cut));
        EXPECT_EQ(assembler.consume(padded(repeated.protect())), Outcome::needMoreData());
        EXPECT_EQ(assembler.datagramsRead(), 1);
        assembler.acceptServerAnswer(chose(test::fromHex("0a0b0c0d")));
        EXPECT_EQ(assembler.consume(padded(switched.protect())), Outcome::needMoreData());
        EXPECT_EQ(assembler.datagramsRead(), 1);
        // Its packet number was not taken either: the flight's own packet 1 is read.
        EXPECT_EQ(assembler.consume(padded(tail.protect())), examplesHello);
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

    // A restart under keys of another ID (after a Retry, or a new connection) is not this flight's:
    // it stays incomplete (QUICFlights reads the restart as a flight of its own).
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

// Only datagrams that carry the flight count toward its datagrams: any number of datagrams a server
// reads nothing of (another version, a packet number read before) may come between. A flight
// whose ClientHello is still incomplete when its datagrams are used up reached the reader's limit.
TEST(QUICInitialAssembler, CountsOnlyTheDatagramsThatCarryTheFlight) {
    const Bytes hello = clientHello();
    const size_t piece = 10;
    auto pieceAt = [&](size_t i) {
        return padded(initialWith(cryptoFrame(i * piece, range(hello, i * piece, (i + 1) * piece)),
                                  static_cast<uint32_t>(i)));
    };
    QUICInitialAssembler assembler;
    for (int i = 0; i < 20; ++i) EXPECT_EQ(assembler.consume(test::reservedVersionPacket(60)), Outcome::needMoreData());
    EXPECT_EQ(assembler.datagramsRead(), 0);
    for (size_t i = 0; i + 1 < QUICInitialAssembler::maxDatagrams; ++i) {
        EXPECT_EQ(assembler.consume(pieceAt(i)), Outcome::needMoreData()) << i;
        EXPECT_EQ(assembler.consume(pieceAt(i)), Outcome::needMoreData()) << i;  // read before
        EXPECT_EQ(assembler.consume(test::reservedVersionPacket(60)), Outcome::needMoreData()) << i;
    }
    EXPECT_EQ(assembler.datagramsRead(), QUICInitialAssembler::maxDatagrams - 1);
    EXPECT_EQ(assembler.consume(pieceAt(QUICInitialAssembler::maxDatagrams - 1)), Outcome::limitReached());
    EXPECT_EQ(assembler.consume(test::hexFile("rfc9001-client-initial.hex")), Outcome::limitReached());

    // The last datagram the flight may take still completes it.
    QUICInitialAssembler last;
    for (size_t i = 0; i + 1 < QUICInitialAssembler::maxDatagrams; ++i) EXPECT_EQ(last.consume(pieceAt(i)), Outcome::needMoreData());
    const size_t from = (QUICInitialAssembler::maxDatagrams - 1) * piece;
    EXPECT_EQ(last.consume(padded(initialWith(cryptoFrame(from, range(hello, from, hello.size())), 99))),
              examplesHello);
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
        {"ACK of 65 ranges", join({ackFrame(65), crypto}), Outcome::limitReached()},
        {"truncated ACK", join({crypto, range(ackFrame(2), 0, 8)}), Outcome::invalid()},
        {"STREAM frame", join({crypto, Bytes{0x08, 0x00, 0x01, 0x61}}), Outcome::invalid()},
        {"CONNECTION_CLOSE frame", join({Bytes{0x1C, 0x00, 0x00, 0x00}, crypto}), Outcome::invalid()},
        {"CRYPTO data past the payload", range(crypto, 0, crypto.size() - 1), Outcome::invalid()},
        {"CRYPTO reaching 16385", cryptoFrame(16000, Bytes(385, 1)), Outcome::limitReached()},
        {"CRYPTO reaching 16384", cryptoFrame(16000, Bytes(384, 1)), Outcome::needMoreData()},
        {"only padding", Bytes(100, 0), Outcome::needMoreData()},
        {"stream not starting with a ClientHello", cryptoFrame(0, Bytes{2, 0, 0, 1, 0}), Outcome::invalid()},
        {"ClientHello longer than the stream allows", cryptoFrame(0, Bytes{1, 0, 0x3F, 0xFD}),
         Outcome::limitReached()},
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
