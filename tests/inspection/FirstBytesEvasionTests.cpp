// First bytes built to make the readers act on a name the server never reads. For each case the
// filter must answer the name a conforming server reads, or none; never the decoy's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TovrinCore/inspection/OutboundInspector.h"
#include "TovrinCore/inspection/QUICFlights.h"
#include "TovrinCore/inspection/QUICInitialAssembler.h"
#include "TovrinCore/inspection/TLSClientHelloParser.h"
#include "TovrinCore/inspection/TLSServerHelloParser.h"
#include "tests/inspection/Hex.h"
#include "tests/inspection/OutcomePrinters.h"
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
    if (outcome.isLimitReached()) return SNIInspection::limitReached();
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

// The datagrams fed in turn to one reading, as a caller that sees them apart would, with the
// server's answers read on the way in: what the first flight read to its end names.
SNIInspection datagramByDatagram(const EvasionCase& c) {
    QUICFlights flights;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
        for (const Bytes& answer : serverDatagramsAfter(c, i)) {
            if (auto found = flights.answer(answer)) flights.accept(*found);
        }
        const std::optional<size_t> changed = flights.consume(c.chunks[i]);
        if (flights.tooManyFlights()) return SNIInspection::limitReached();
        if (changed && flights.flights()[*changed].isOver())
            return inspectionOf(flights.flights()[*changed].outcome);
    }
    return SNIInspection::needMoreData();
}

// As the flow path reads a QUIC flow: the datagrams of the flights being read held between the
// client's datagrams (joined, with their boundaries), each datagram read against them, the server's
// answers read against them on the way in, and each flight read to its end a decision. The names of
// the decisions in turn ("" for a decision without one, "limit" where the reader gave up), up to
// the first block of the blocked name.
std::vector<std::string> flowDecisions(const EvasionCase& c) {
    Bytes held;
    std::vector<size_t> ends;
    std::vector<QUICFlights::Answer> answers;
    std::vector<QUICInitialAssembler::ReadFlight> read;
    std::vector<std::string> names;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
        for (const Bytes& answer : serverDatagramsAfter(c, i)) {
            const auto found = OutboundInspector::quicAnswer({held, ends, answers, read}, answer);
            if (found && std::ranges::none_of(answers, [&](const QUICFlights::Answer& noted) {
                    return noted.flight == found->flight && noted.client == found->client;
                })) {
                answers.push_back(*found);
            }
        }
        OutboundInspector::QUICStep step =
            OutboundInspector::readQUIC({held, ends, answers, read}, c.chunks[i]);
        held = std::move(step.datagrams);
        ends = std::move(step.ends);
        for (auto& over : step.over) {
            if (std::ranges::find(read, over) == read.end()) read.push_back(std::move(over));
        }
        if (step.inspection.kind() == SNIInspection::Kind::limitReached) {
            names.push_back("limit");
            break;
        }
        if (step.inspection.kind() != SNIInspection::Kind::needMoreData) {
            names.push_back(step.inspection.isFound() ? step.inspection.name() : "");
            if (names.back() == test::blockedName) break;
        }
    }
    return names;
}

// The datagrams joined with their boundaries and read at once (within the inspector's byte limit),
// with the answers a flow path notes.
SNIInspection joined(const EvasionCase& c) {
    Bytes buffer;
    std::vector<size_t> ends;
    for (const Bytes& chunk : c.chunks) {
        buffer.insert(buffer.end(), chunk.begin(), chunk.end());
        ends.push_back(buffer.size());
    }
    std::vector<QUICFlights::Answer> answers;
    for (size_t sent = 1; sent <= c.chunks.size(); ++sent) {
        for (const Bytes& answer : serverDatagramsAfter(c, sent)) {
            const std::span<const size_t> before(ends.data(), sent);
            const auto found = OutboundInspector::quicAnswer(
                {std::span<const uint8_t>(buffer).first(ends[sent - 1]), before, answers, {}}, answer);
            if (found) answers.push_back(*found);
        }
    }
    return OutboundInspector::quic(buffer, ends, answers);
}

SNIInspection joined(const std::vector<Bytes>& datagrams) {
    return joined(EvasionCase{"", EvasionCase::Transport::quic, datagrams, "", std::nullopt});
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
        // A flow its address decides is never read.
        if (c.addressBlocked) continue;
        // Where the filter loses bytes it needs, the reader reads the name if it holds them, and
        // says it reached its limit where it cannot.
        const SNIInspection expected = c.filterName ? SNIInspection::found(std::string(*c.filterName), false)
                                       : c.lost     ? SNIInspection::limitReached()
                                                    : SNIInspection::notFound();
        if (c.decoyConnectionFirst) {
            // A connection of the decoy's is read to its end first; the flow is then decided again
            // by the blocked name's.
            EXPECT_EQ(datagramByDatagram(c), SNIInspection::found(std::string(test::decoyName), false));
            EXPECT_EQ(flowDecisions(c),
                      (std::vector<std::string>{std::string(test::decoyName), std::string(*c.filterName)}));
            continue;
        }
        switch (c.transport) {
            case EvasionCase::Transport::quic: {
                EXPECT_EQ(datagramByDatagram(c), expected);
                size_t bytes = 0;
                for (const Bytes& chunk : c.chunks) bytes += chunk.size();
                if (bytes <= OutboundInspector::maxQUICBytes) {
                    EXPECT_EQ(joined(c), expected);
                }
                const std::vector<std::string> decisions = flowDecisions(c);
                ASSERT_FALSE(decisions.empty());
                EXPECT_EQ(decisions.front(), c.filterName ? std::string(*c.filterName) : c.lost ? "limit" : "");
                break;
            }
            case EvasionCase::Transport::tls:
                EXPECT_EQ(tlsExchange(c), expected);
                break;
            case EvasionCase::Transport::http:
                EXPECT_EQ(OutboundInspector::http(c.chunks.front()), expected);
                break;
        }
    }
}

// Packets that precede the Initial are waited past, in turn and joined alike, however many they are:
// they do not count toward the flight's datagrams.
TEST(FirstBytesEvasion, JoinedDatagramsThatCarryNoFlightAreWaitedPast) {
    std::vector<Bytes> datagrams;
    for (int i = 0; i < 3 * QUICInitialAssembler::maxDatagrams; ++i)
        datagrams.push_back(test::reservedVersionPacket(60));
    EXPECT_EQ(joined(datagrams), SNIInspection::needMoreData());
    datagrams.push_back(test::hexFile("rfc9001-client-initial.hex"));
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
