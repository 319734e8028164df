// The built filter process replaying first bytes built to pass a blocked name as an allowed one:
// with a rule blocking the name the server reads, no flow is ever allowed under the decoy's name.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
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

// Every case as a flow of its own, to a server address of its own, in one capture.
fs::path writeCapture(const fs::path& path, const std::vector<EvasionCase>& cases) {
    const PacketBuilder builder(LinkLayer::ethernet);
    CaptureFileWriter writer(path, LinkLayer::ethernet);
    double time = 1'700'000'000.0;
    auto write = [&](const Bytes& frame) {
        writer.write(time, frame);
        time += 0.001;
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const EvasionCase& c = cases[i];
        const PacketBuilder::Endpoint client("10.0.0.2", static_cast<uint16_t>(50000 + i));
        const PacketBuilder::Endpoint server(serverAddress(i), serverPort(c));
        if (c.transport == EvasionCase::Transport::quic) {
            for (size_t sent = 0; sent <= c.chunks.size(); ++sent) {
                for (const auto& [after, datagram] : c.serverDatagrams) {
                    if (after == sent) write(builder.udp(server, client, datagram));
                }
                if (sent < c.chunks.size()) write(builder.udp(client, server, c.chunks[sent]));
            }
            // What the client sends once it has its answer, as a decoy sent last would be.
            write(builder.udp(client, server,
                              padded(initial(cryptoFrame(0, clientHelloNaming(decoyName)), 9))));
        } else {
            // The client's pieces in turn with the server's answers to them.
            const TCPConversation tcp(builder, client, server);
            write(tcp.syn());
            write(tcp.synAck());
            write(tcp.ack());
            uint64_t sent = 0;
            uint64_t answered = 0;
            for (size_t piece = 0; piece < c.chunks.size(); ++piece) {
                write(tcp.client(sent, c.chunks[piece]));
                sent += c.chunks[piece].size();
                if (piece < c.serverChunks.size()) {
                    write(tcp.server(answered, c.serverChunks[piece]));
                    answered += c.serverChunks[piece].size();
                }
            }
            write(tcp.clientFin(sent));
        }
    }
    return path;
}

TEST(FirstBytesEvasionProcess, neverAllowsAFlowUnderTheDecoysName) {
    const std::vector<EvasionCase> cases = evasionCases();
    TemporaryFolder folder;
    const fs::path state = folder.path() / "state";
    fs::create_directories(state);
    std::ofstream(state / "rules.json") << R"({"version":1,"rules":{"rules":[{"domain":")" << blockedName
                                        << R"(","action":"block","created":787000000}],"enabledLists":[]}})";
    const fs::path capture = writeCapture(folder.path() / "evasions.pcap", cases);

    FilterProcess filter(TOVRIN_FILTER_PATH, {"--state", state.string(), "--log-level", "info",
                                              "--log-private", capture.string()});
    ASSERT_TRUE(filter.started());
    ASSERT_EQ(filter.wait(), 0) << filter.errors();
    const std::string& log = filter.errors();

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
            // Dropped unread: the filter gave up where a server reads on.
            EXPECT_NE(log.find("DROP app=? lost=cap" + endpoint), std::string::npos) << log;
            EXPECT_EQ(log.find("domain=- via=none" + endpoint), std::string::npos) << log;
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

// The filter's log of replaying a real capture with a rule blocking one name.
std::string replayBlocking(const fs::path& capture, const std::string& blocked) {
    TemporaryFolder folder;
    const fs::path state = folder.path() / "state";
    fs::create_directories(state);
    std::ofstream(state / "rules.json") << R"({"version":1,"rules":{"rules":[{"domain":")" << blocked
                                        << R"(","action":"block","created":787000000}],"enabledLists":[]}})";
    FilterProcess filter(TOVRIN_FILTER_PATH, {"--state", state.string(), "--log-level", "info",
                                              "--log-private", capture.string()});
    if (!filter.started()) {
        ADD_FAILURE() << "tovrin-filter did not start";
        return "";
    }
    EXPECT_EQ(filter.wait(), 0) << filter.errors();
    return filter.errors();
}

size_t occurrences(const std::string& text, const std::string& line) {
    size_t found = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++found;
    return found;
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
