// The built filter process replaying first bytes built to pass a blocked name as an allowed one:
// with a rule blocking the name the server reads, no flow is ever allowed under the decoy's name.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "TovrinPlatform/testing/CaptureFileWriter.h"
#include "TovrinPlatform/testing/PacketBuilder.h"
#include "TovrinPlatform/testing/TCPConversation.h"
#include "TovrinPlatform/testing/TemporaryFolder.h"
#include "tests/process/FilterProcess.h"
#include "tests/support/Commands.h"
#include "tests/support/FirstBytesEvasions.h"

namespace tovrin::test {
namespace {

namespace fs = std::filesystem;

std::string serverAddress(size_t index) {
    return "192.0.2." + std::to_string(10 + index);
}

uint16_t serverPort(const EvasionCase& c) {
    return c.transport == EvasionCase::Transport::http ? 80 : 443;
}

std::string via(const EvasionCase& c) {
    switch (c.transport) {
        case EvasionCase::Transport::quic:
            return "quic";
        case EvasionCase::Transport::tls:
            return "tls";
        case EvasionCase::Transport::http:
            return "http";
    }
    return "";
}

// The most bytes a segment of the capture carries, as on loopback.
constexpr size_t segmentSize = 32000;

// Every case as a flow of its own, to a server address of its own, in one capture. The cases whose
// held bytes are crowded out share one crowd: their first chunks, then the crowd, then the rest.
fs::path writeCapture(const fs::path& path, const std::vector<EvasionCase>& cases) {
    const PacketBuilder builder(LinkLayer::ethernet);
    CaptureFileWriter writer(path, LinkLayer::ethernet);
    double time = 1'700'000'000.0;
    auto write = [&](const Bytes& frame) {
        writer.write(time, frame);
        time += 0.001;
    };
    // The client's chunks [from, to) of case i, with the server's answers after them, opened
    // before the first and ended after the last.
    auto writeCase = [&](size_t i, size_t from, size_t to) {
        const EvasionCase& c = cases[i];
        const PacketBuilder::Endpoint client("10.0.0.2", static_cast<uint16_t>(50000 + i));
        const PacketBuilder::Endpoint server(serverAddress(i), serverPort(c));
        if (c.transport == EvasionCase::Transport::quic) {
            for (size_t sent = from; sent < to; ++sent) {
                for (const auto& [after, datagram] : c.serverDatagrams) {
                    if (after == sent) write(builder.udp(server, client, datagram));
                }
                write(builder.udp(client, server, c.chunks[sent]));
            }
            if (to < c.chunks.size()) return;
            for (const auto& [after, datagram] : c.serverDatagrams) {
                if (after == c.chunks.size()) write(builder.udp(server, client, datagram));
            }
            // What the client sends once it has its answer, as a decoy sent last would be.
            write(builder.udp(client, server,
                              padded(initial(cryptoFrame(0, clientHelloNaming(decoyName)), 9))));
            return;
        }
        // The client's pieces in turn with the server's answers to them.
        const TCPConversation tcp(builder, client, server);
        if (from == 0) {
            write(tcp.syn());
            write(tcp.synAck());
            write(tcp.ack());
        }
        uint64_t sent = 0;
        uint64_t answered = 0;
        for (size_t piece = 0; piece < to; ++piece) {
            if (piece >= from) {
                // A piece larger than a segment goes in several.
                for (size_t at = 0; at < c.chunks[piece].size(); at += segmentSize) {
                    const size_t length = std::min(segmentSize, c.chunks[piece].size() - at);
                    write(tcp.client(sent + at, std::span(c.chunks[piece]).subspan(at, length)));
                }
            }
            sent += c.chunks[piece].size();
            // The answer to a piece follows it, or opens the next part when this part ends with it.
            const bool answerHere =
                (piece >= from && (piece + 1 < to || to == c.chunks.size())) || piece + 1 == from;
            if (piece < c.serverChunks.size()) {
                if (answerHere) write(tcp.server(answered, c.serverChunks[piece]));
                answered += c.serverChunks[piece].size();
            }
        }
        if (to == c.chunks.size()) write(tcp.clientFin(sent));
    };
    std::vector<size_t> crowded;
    size_t crowd = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        if (cases[i].crowdAfterFirst == 0) {
            writeCase(i, 0, cases[i].chunks.size());
            continue;
        }
        writeCase(i, 0, 1);
        crowded.push_back(i);
        crowd = std::max(crowd, cases[i].crowdAfterFirst);
    }
    // Undecided flows of the same app, each from a port of its own.
    for (size_t n = 0; n < crowd; ++n) {
        const PacketBuilder::Endpoint from("10.1.0.2", static_cast<uint16_t>(20000 + n));
        const TCPConversation tcp(builder, from, PacketBuilder::Endpoint("198.51.100.1", 443));
        write(tcp.syn());
        write(tcp.synAck());
        write(tcp.client(0, Bytes{22, 3}));
    }
    for (size_t i : crowded) writeCase(i, 1, cases[i].chunks.size());
    return path;
}

size_t occurrences(const std::string& text, const std::string& line) {
    size_t found = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++found;
    return found;
}

// The filter's log of replaying a capture with a rule blocking one name and the further rules
// given (JSON objects, each after a comma), at the log level given.
std::string replayBlocking(const fs::path& capture, std::string_view blocked, const std::string& moreRules = "",
                           const std::string& logLevel = "info") {
    TemporaryFolder folder;
    const fs::path state = folder.path() / "state";
    fs::create_directories(state);
    std::ofstream(state / "rules.json") << R"({"version":1,"rules":{"rules":[{"domain":")" << blocked
                                        << R"(","action":"block","created":787000000})" << moreRules
                                        << R"(],"enabledLists":[]}})";
    FilterProcess filter(TOVRIN_FILTER_PATH,
                         {"--state", state.string(), "--log-level", logLevel, "--log-private", capture.string()});
    if (!filter.started()) {
        ADD_FAILURE() << "tovrin-filter did not start";
        return "";
    }
    // Both streams read as they come: a replay's verdicts (the crowding flows' among them) fill
    // more than a pipe.
    EXPECT_EQ(filter.waitWithin(std::chrono::minutes(10)), 0) << filter.errors();
    return filter.errors();
}

// The filter's log of replaying the cases with a rule blocking the blocked name, and rules blocking
// the server addresses of the cases whose address is blocked, at the flow log level given.
std::string replayCases(const std::vector<EvasionCase>& cases, const std::string& flowLevel) {
    std::string addresses;
    for (size_t i = 0; i < cases.size(); ++i) {
        if (cases[i].addressBlocked) {
            addresses += R"(,{"network":")" + serverAddress(i) + R"(/32","action":"block","created":787000000})";
        }
    }
    const TemporaryFolder folder;
    return replayBlocking(writeCapture(folder.path() / "evasions.pcap", cases), blockedName, addresses,
                          "flow=" + flowLevel);
}

TEST(FirstBytesEvasionProcess, neverAllowsAFlowUnderTheDecoysName) {
    const std::vector<EvasionCase> cases = evasionCases();
    const std::string log = replayCases(cases, "info");

    for (size_t i = 0; i < cases.size(); ++i) {
        const EvasionCase& c = cases[i];
        SCOPED_TRACE(std::string(c.name) + "; the server reads: " + c.serverReads);
        const std::string endpoint = " addr=" + serverAddress(i) + " port=" + std::to_string(serverPort(c));
        // A flow first decided on a connection of its own that names the decoy may carry the
        // decoy's Initial sent last as a new connection, which the server reads.
        if (!c.decoyConnectionFirst) {
            EXPECT_EQ(log.find(std::string("domain=") + std::string(decoyName) + " via=" + via(c) + endpoint),
                      std::string::npos)
                << log;
        }
        if (c.lost) {
            // Dropped for the bytes the filter lost, never decided by its address.
            const std::string dropped = "DROP app=? lost=" + std::string(c.lost) + endpoint;
            EXPECT_NE(log.find(dropped), std::string::npos) << dropped << "\n" << log;
            EXPECT_EQ(log.find("via=none" + endpoint), std::string::npos) << log;
        } else if (c.addressBlocked) {
            EXPECT_NE(log.find("BLOCK app=? domain=- via=none" + endpoint), std::string::npos) << log;
        } else if (c.filterName) {
            const std::string blocked =
                "BLOCK app=? domain=" + std::string(*c.filterName) + " via=" + via(c) + endpoint;
            EXPECT_NE(log.find(blocked), std::string::npos) << blocked << "\n" << log;
            // Never decided by its address on the way.
            EXPECT_EQ(log.find("domain=- via=none" + endpoint), std::string::npos) << log;
        } else {
            // Decided without a name, by its address.
            EXPECT_NE(log.find("domain=- via=none" + endpoint), std::string::npos) << log;
        }
    }
}

// A flow that a rule blocks whatever it names is decided when it opens: none of its bytes is
// shown to the filter, so none goes out while it waits for a name.
TEST(FirstBytesEvasionProcess, decidesAFlowItsAddressBlocksBeforeItsFirstBytes) {
    std::vector<EvasionCase> cases;
    for (const EvasionCase& c : evasionCases()) {
        if (c.addressBlocked) cases.push_back(c);
    }
    ASSERT_GE(cases.size(), 2u);
    const std::string log = replayCases(cases, "debug");
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string endpoint =
            " addr=" + serverAddress(i) + " port=" + std::to_string(serverPort(cases[i]));
        EXPECT_EQ(occurrences(log, "BLOCK app=? domain=- via=none" + endpoint), 1u) << log;
    }
    EXPECT_EQ(log.find("outbound data"), std::string::npos) << log;
}

// A QUIC datagram as tshark reads it: the connection IDs of its first packet, and the server name
// of a ClientHello whose CRYPTO data tshark finished putting together in it.
struct TsharkQUICDatagram {
    bool toServer = false;
    std::string destinationID;
    std::string sourceID;
    std::string serverName;
};

std::vector<TsharkQUICDatagram> tsharkQUICDatagrams(const fs::path& capture, uint16_t serverPort) {
    const CommandResult listing =
        runCommand("tshark -r " + shellQuoted(capture.string()) +
                   " -Y quic -T fields -E occurrence=f -e udp.dstport -e quic.dcid -e quic.scid"
                   " -e tls.handshake.extensions_server_name 2>/dev/null");
    std::vector<TsharkQUICDatagram> datagrams;
    std::istringstream lines(listing.output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string port;
        TsharkQUICDatagram datagram;
        std::getline(fields, port, '\t');
        std::getline(fields, datagram.destinationID, '\t');
        std::getline(fields, datagram.sourceID, '\t');
        std::getline(fields, datagram.serverName, '\t');
        datagram.toServer = port == std::to_string(serverPort);
        datagrams.push_back(datagram);
    }
    return datagrams;
}

// Real traffic (tests/data/capture/README.md): ngtcp2's client sends its ClientHello in two
// Initials, the second datagram is lost, the server acknowledges the first in an Initial under a
// connection ID of its own choosing, and the client sends the ClientHello's end, which holds the
// server name, again to that connection ID. With a rule blocking the name tshark reads there, the
// flow is blocked by that name, not decided by its address.
TEST(FirstBytesEvasionProcess, blocksARealQUICClientHelloFinishedUnderTheConnectionIDTheServerChose) {
    const fs::path capture = fs::path(TOVRIN_TEST_DATA_DIR) / "capture/server-chosen-id.pcapng";
    const std::string name = "chosen-id.example";

    ASSERT_TRUE(hasTool("tshark"));
    const std::vector<TsharkQUICDatagram> datagrams = tsharkQUICDatagrams(capture, 443);
    ASSERT_GE(datagrams.size(), 3u);
    const TsharkQUICDatagram& first = datagrams[0];
    const TsharkQUICDatagram& answer = datagrams[1];
    EXPECT_TRUE(first.toServer);
    EXPECT_EQ(first.serverName, "") << "the first datagram holds only the ClientHello's beginning";
    EXPECT_FALSE(answer.toServer);
    EXPECT_NE(answer.sourceID, first.destinationID) << "the server chose a connection ID of its own";
    size_t named = 0;
    for (const TsharkQUICDatagram& datagram : datagrams) {
        if (datagram.serverName.empty()) continue;
        ++named;
        EXPECT_EQ(datagram.serverName, name);
        EXPECT_TRUE(datagram.toServer);
        EXPECT_EQ(datagram.destinationID, answer.sourceID);
    }
    EXPECT_EQ(named, 1u);

    const std::string log = replayBlocking(capture, name);
    EXPECT_EQ(occurrences(log, "BLOCK app=? domain=" + name + " via=quic addr=127.0.0.1 port=443"), 1u)
        << log;
    EXPECT_EQ(occurrences(log, " via="), 1u) << log;
}

// Real traffic (tests/data/capture/README.md): a TLS 1.3 handshake whose server asked for a second
// ClientHello of the same name, and an HTTP request whose request line has a run of two spaces.
// With a rule blocking the HTTP request's host, each flow is decided once by the name tshark reads.
TEST(FirstBytesEvasionProcess, namesARealRetriedHandshakeAndARequestLineWithARunOfSpaces) {
    const std::string log =
        replayBlocking(fs::path(TOVRIN_TEST_DATA_DIR) / "capture/retry-and-spaces.pcapng", "spaces.example");
    EXPECT_EQ(occurrences(log, "allow app=? domain=retry.example via=tls addr=127.0.0.1 port=8443"), 1u)
        << log;
    EXPECT_EQ(occurrences(log, "BLOCK app=? domain=spaces.example via=http addr=127.0.0.1 port=8080"), 1u)
        << log;
    EXPECT_EQ(occurrences(log, " via="), 2u) << log;
}

}  // namespace
}  // namespace tovrin::test
