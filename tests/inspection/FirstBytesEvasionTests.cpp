// First bytes built to make the readers act on a name the server never reads. For each case the
// filter must answer the name a conforming server reads, or none; never the decoy's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TovrinCore/flow/AllowedQUICFlows.h"
#include "TovrinCore/inspection/OutboundInspector.h"
#include "TovrinCore/inspection/QUICInitialAssembler.h"
#include "TovrinCore/inspection/TLSClientHelloParser.h"
#include "TovrinCore/inspection/TLSServerHelloParser.h"
#include "tests/inspection/Hex.h"
#include "tests/inspection/WireBytes.h"
#include "tests/support/FirstBytesEvasions.h"

namespace tovrin {
namespace {

using test::Bytes;
using test::EvasionCase;

// The sealing code the cases are built with reproduces the published client Initials byte for
// byte: packet number 2 in four bytes, the published CRYPTO frame, PADDING to 1200 bytes.
TEST(FirstBytesEvasion, SealsThePublishedClientInitials) {
    const Bytes hello = test::readTestData("tls/clienthello-rfc9001-crypto.bin");
    const struct {
        const char* file;
        QUICInitialKeys::Version version;
    } vectors[] = {
        {"rfc9001-client-initial.hex", QUICInitialKeys::Version::v1},
        {"rfc9369-client-initial.hex", QUICInitialKeys::Version::v2},
    };
    for (const auto& vector : vectors) {
        test::InitialPacket packet;
        packet.version = vector.version;
        packet.source = {};
        packet.packetNumber = 2;
        packet.numberLength = 4;
        packet.payload = test::cryptoFrame(0, hello);
        // header 18 bytes (with a two-byte Length), packet number 4, tag 16
        packet.payload.resize(1200 - 18 - 4 - 16, 0);
        EXPECT_EQ(packet.protect(), test::hexFile(vector.file)) << vector.file;
    }
}

// The server's Initial is sealed by the same code with the server's keys: it reproduces the one
// published with the client's, packet number 1 in two bytes, an ACK and a CRYPTO frame unpadded.
TEST(FirstBytesEvasion, SealsThePublishedServerInitial) {
    test::InitialPacket packet;
    packet.sender = QUICInitialKeys::Sender::server;
    packet.destination = {};
    packet.source = test::fromHex("f067a5502a4262b5");
    packet.keysFrom = test::fromHex("8394c8f03e515708");
    packet.packetNumber = 1;
    packet.payload = test::fromHex(
        "02000000000600405a020000560303eefce7f7b37ba1d1632e96677825ddf73988cfc79825df566dc5430b9a045a1200"
        "130100002e00330024001d00209d3c940d89690b84d08a60993c144eca684d1081287c834d5311bcf32bb9da1a002b00"
        "020304");
    EXPECT_EQ(
        test::toHex(packet.protect()),
        "cf000000010008f067a5502a4262b5004075c0d95a482cd0991cd25b0aac406a5816b6394100f37a1c69797554780bb3"
        "8cc5a99f5ede4cf73c3ec2493a1839b3dbcba3f6ea46c5b7684df3548e7ddeb9c3bf9c73cc3f3bded74b562bfb19fb84"
        "022f8ef4cdd93795d77d06edbb7aaf2f58891850abbdca3d20398c276456cbc42158407dd074ee");
}

SNIInspection inspectionOf(const ParseOutcome<TLSClientHello>& outcome) {
    if (outcome.isNeedMoreData()) return SNIInspection::needMoreData();
    if (outcome.isParsed() && outcome.value()->serverName) {
        return SNIInspection::found(*outcome.value()->serverName, outcome.value()->hasEncryptedClientHello);
    }
    return SNIInspection::notFound();
}

// The server's datagrams sent after the client's first `sent` datagrams.
std::vector<Bytes> serverDatagramsAfter(const EvasionCase& c, size_t sent) {
    std::vector<Bytes> found;
    for (const auto& [after, datagram] : c.serverDatagrams) {
        if (after == sent) found.push_back(datagram);
    }
    return found;
}

// The datagrams fed in turn to one assembler, as a caller that sees them apart would, with the
// server's first Initial read on the way in.
SNIInspection datagramByDatagram(const EvasionCase& c) {
    QUICInitialAssembler assembler;
    bool serverChose = false;
    ParseOutcome<TLSClientHello> outcome = ParseOutcome<TLSClientHello>::needMoreData();
    for (size_t i = 0; i < c.chunks.size(); ++i) {
        for (const Bytes& answer : serverDatagramsAfter(c, i)) {
            if (auto chosen = assembler.serverConnectionID(answer); chosen && !serverChose) {
                assembler.acceptServerConnectionID(*chosen);
                serverChose = true;
            }
        }
        outcome = assembler.consume(c.chunks[i]);
        if (!outcome.isNeedMoreData()) break;
    }
    return inspectionOf(outcome);
}

// The datagrams joined with their boundaries, as the flow path holds them (a datagram more than
// the reader reads apart stays joined to the rest), and the server's choice read against the
// client's datagrams held when its datagram came.
SNIInspection joined(const EvasionCase& c) {
    Bytes buffer;
    std::vector<size_t> ends;
    std::optional<std::vector<uint8_t>> serverChosen;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
        for (const Bytes& answer : serverDatagramsAfter(c, i)) {
            if (!serverChosen) serverChosen = OutboundInspector::quicServerConnectionID(buffer, ends, answer);
        }
        buffer.insert(buffer.end(), c.chunks[i].begin(), c.chunks[i].end());
        if (ends.size() < QUICInitialAssembler::maxDatagrams) ends.push_back(buffer.size());
    }
    std::optional<std::span<const uint8_t>> chosen;
    if (serverChosen) chosen = *serverChosen;
    return OutboundInspector::quic(buffer, ends, chosen);
}

SNIInspection joined(const std::vector<Bytes>& datagrams) {
    return joined(EvasionCase{"", EvasionCase::Transport::quic, datagrams, "", std::nullopt});
}

// As the flow path reads a QUIC flow: its first flight up to the first answer (the server's
// choice read on the way in), then every later datagram watched for a new connection. The names
// of the decisions in turn ("" for a decision without one), up to the first block of the blocked
// name.
std::vector<std::string> flowDecisions(const EvasionCase& c) {
    std::vector<std::string> names;
    AllowedQUICFlows watched;
    const UUID flow = UUID::random();
    bool decided = false;
    for (size_t sent = 1; sent <= c.chunks.size(); ++sent) {
        if (!decided) {
            EvasionCase prefix = c;
            prefix.chunks.resize(sent);
            const SNIInspection first = joined(prefix);
            if (first.kind() == SNIInspection::Kind::needMoreData) continue;
            decided = true;
            names.push_back(first.isFound() ? first.name() : "");
            // The flight's connection ID: that of its first Initial that opened.
            std::optional<std::vector<uint8_t>> id;
            for (size_t i = 0; i < sent && !id; ++i)
                id = OutboundInspector::readQUIC(c.chunks[i], {}).connectionID;
            std::optional<std::span<const uint8_t>> read;
            if (id) read = *id;
            watched.watch(flow, read);
        } else if (auto step = watched.datagram(flow, c.chunks[sent - 1]);
                   step && step->kind == AllowedQUICFlows::Step::Kind::decide) {
            names.push_back(step->name.value_or(""));
        }
        if (!names.empty() && names.back() == test::blockedName) break;
    }
    return names;
}

// The name a TLS exchange is decided by: the ClientHello's, or once the server answered with a
// HelloRetryRequest, the second ClientHello's where it differs (the first one's was allowed).
SNIInspection tlsExchange(const EvasionCase& c) {
    Bytes client;
    for (const Bytes& chunk : c.chunks) client.insert(client.end(), chunk.begin(), chunk.end());
    const SNIInspection first = OutboundInspector::tls(client);
    if (c.serverChunks.empty()) return first;
    EXPECT_EQ(
        TLSServerHelloParser::parse(c.serverChunks.front()),
        ParseOutcome<TLSServerHelloParser::Reply>::parsed(TLSServerHelloParser::Reply::helloRetryRequest));
    return inspectionOf(TLSClientHelloParser::parseAfterRetry(client));
}

TEST(FirstBytesEvasion, ActsOnlyOnTheNameTheServerReads) {
    for (const EvasionCase& c : test::evasionCases()) {
        SCOPED_TRACE(std::string(c.name) + "; the server reads: " + c.serverReads);
        const SNIInspection expected = c.filterName ? SNIInspection::found(std::string(*c.filterName), false)
                                                    : SNIInspection::notFound();
        if (c.decoyConnectionFirst) {
            // The first flight is read alone, as a reader sees it; the flow then by the watch.
            EXPECT_EQ(
                joined(EvasionCase{"", EvasionCase::Transport::quic, {c.chunks.front()}, "", std::nullopt}),
                SNIInspection::found(std::string(test::decoyName), false));
            EXPECT_EQ(flowDecisions(c),
                      (std::vector<std::string>{std::string(test::decoyName), std::string(*c.filterName)}));
            continue;
        }
        switch (c.transport) {
            case EvasionCase::Transport::quic:
                EXPECT_EQ(datagramByDatagram(c), expected);
                EXPECT_EQ(joined(c), expected);
                break;
            case EvasionCase::Transport::tls:
                EXPECT_EQ(tlsExchange(c), expected);
                break;
            case EvasionCase::Transport::http:
                EXPECT_EQ(OutboundInspector::http(c.chunks.front()), expected);
                break;
        }
    }
}

// Within the reader's datagrams, packets that precede the Initial are waited past, in turn and
// joined alike; one datagram more and the flow is given up.
TEST(FirstBytesEvasion, JoinedDatagramsUseUpTheReadersDatagrams) {
    std::vector<Bytes> datagrams;
    for (int i = 0; i < QUICInitialAssembler::maxDatagrams; ++i)
        datagrams.push_back(test::reservedVersionPacket(60));
    EXPECT_EQ(joined(datagrams), SNIInspection::needMoreData());
    datagrams.push_back(test::hexFile("rfc9001-client-initial.hex"));
    EXPECT_EQ(joined(datagrams), SNIInspection::notFound());
    datagrams.erase(datagrams.begin());
    EXPECT_EQ(joined(datagrams), SNIInspection::found("example.com", false));
    // Ends that do not fit the buffer are refused.
    const Bytes rfc = test::hexFile("rfc9001-client-initial.hex");
    const std::vector<size_t> beyond = {rfc.size() + 1};
    EXPECT_EQ(OutboundInspector::quic(rfc, beyond), SNIInspection::notFound());
    const std::vector<size_t> falling = {600, 300};
    EXPECT_EQ(OutboundInspector::quic(rfc, falling), SNIInspection::notFound());
}

}  // namespace
}  // namespace tovrin
