// First bytes built to make the readers act on a name the server never reads. For each case the
// filter must answer the name a conforming server reads, or none; never the decoy's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

SNIInspection inspectionOf(const ParseOutcome<TLSClientHello>& outcome) {
    if (outcome.isNeedMoreData()) return SNIInspection::needMoreData();
    if (outcome.isParsed() && outcome.value()->serverName) {
        return SNIInspection::found(*outcome.value()->serverName, outcome.value()->hasEncryptedClientHello);
    }
    return SNIInspection::notFound();
}

// The datagrams fed in turn to one assembler, as a caller that sees them apart would.
SNIInspection datagramByDatagram(const std::vector<Bytes>& datagrams) {
    QUICInitialAssembler assembler;
    ParseOutcome<TLSClientHello> outcome = ParseOutcome<TLSClientHello>::needMoreData();
    for (const Bytes& datagram : datagrams) {
        outcome = assembler.consume(datagram);
        if (!outcome.isNeedMoreData()) break;
    }
    return inspectionOf(outcome);
}

// The datagrams joined with their boundaries, as the flow path holds them; a datagram more than
// the reader reads apart stays joined to the rest.
SNIInspection joined(const std::vector<Bytes>& datagrams) {
    Bytes buffer;
    std::vector<size_t> ends;
    for (const Bytes& datagram : datagrams) {
        buffer.insert(buffer.end(), datagram.begin(), datagram.end());
        if (ends.size() < QUICInitialAssembler::maxDatagrams) ends.push_back(buffer.size());
    }
    return OutboundInspector::quic(buffer, ends);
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
        switch (c.transport) {
            case EvasionCase::Transport::quic:
                EXPECT_EQ(datagramByDatagram(c.chunks), expected);
                EXPECT_EQ(joined(c.chunks), expected);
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
