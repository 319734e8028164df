/*
 * Drives CaptureReplayHost through packet captures and checks two things: what a RecordingProvider
 * is shown and what the host's ReplaySummary counts. Most tests build packets with PacketBuilder
 * and TCPConversation into a Capture, write it as a pcap file, set the provider's behaviour
 * functions and call replay. They then compare the recorded calls, reduced by deliveries,
 * toldTheirEnd and closedCounts, with expected values. The provider records a new flow before
 * asking for its verdict, so inside onNewFlow provider.flows().size() already counts the flow
 * being decided; several tests use this to pick a flow by its position.
 */
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "TovrinCore/inspection/DNSResponseParser.h"
#include "TovrinCore/inspection/OutboundInspector.h"
#include "TovrinPlatform/replay/CaptureReplayHost.h"
#include "TovrinPlatform/replay/ReplayError.h"
#include "TovrinPlatform/testing/CaptureFileWriter.h"
#include "TovrinPlatform/testing/PacketBuilder.h"
#include "TovrinPlatform/testing/TCPConversation.h"
#include "TovrinPlatform/testing/TemporaryFolder.h"
#include "tests/platform/provider/RecordingProvider.h"

namespace tovrin {
namespace {

using test::RecordingProvider;
using Bytes = std::vector<uint8_t>;
using Kind = RecordingProvider::Call::Kind;

// Binary mode stops newline translation, so the bytes come back exactly as stored.
Bytes readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Bytes testData(const std::string& name) {
    return readFile(std::filesystem::path(TOVRIN_TEST_DATA_DIR) / name);
}

// Copies the half-open range [from, to), and callers keep from <= to <= bytes.size(). For example,
// slice(hello, 400, 517) is the last 117 bytes of a 517-byte hello.
Bytes slice(const Bytes& bytes, size_t from, size_t to) {
    return Bytes(bytes.begin() + from, bytes.begin() + to);
}

// Packets written into a capture file of a temporary folder, then replayed.
struct Capture {
    // The builder is made for the same link layer as the file, so its frames carry the headers
    // that the file's link type announces. The default snapshot length is far above any frame
    // built here.
    explicit Capture(LinkLayer link = LinkLayer::ethernet, uint32_t snapshotLength = 262144)
        : link(link), snapshotLength(snapshotLength), builder(link) {}

    // Only queues the packet. Nothing reaches disk until write, which emits the packets in the
    // order they were added, with the times given here.
    void add(double time, Bytes frame) { packets.emplace_back(time, std::move(frame)); }

    // Writes every queued packet, in order, to capture.pcap inside this Capture's temporary folder
    // and returns that path.
    std::filesystem::path write() {
        const auto path = folder.path() / "capture.pcap";
        CaptureFileWriter writer(path, link, snapshotLength);
        for (const auto& [time, frame] : packets) writer.write(time, frame);
        return path;
    }

    LinkLayer link;
    uint32_t snapshotLength;
    PacketBuilder builder;
    std::vector<std::pair<double, Bytes>> packets;
    TemporaryFolder folder;
};

const PacketBuilder::Endpoint client{"10.0.0.2", 50000};
const PacketBuilder::Endpoint server{"192.0.2.10", 443};

// Keeps only (offset, bytes) in recorded order and drops kinds and flows, so callers filter first
// with callsOf.
std::vector<std::pair<int64_t, Bytes>> deliveries(const std::vector<RecordingProvider::Call>& calls) {
    std::vector<std::pair<int64_t, Bytes>> shown;
    for (const auto& call : calls) shown.emplace_back(call.offset, call.bytes);
    return shown;
}

// The flows told that their outbound side ended, by their number in the order they began.
std::vector<size_t> toldTheirEnd(const RecordingProvider& provider) {
    // Indices come from flows(), so 0 is the first flow handed over. A flow counts once however
    // many outboundComplete calls it got.
    const auto flows = provider.flows();
    std::vector<size_t> told;
    for (size_t i = 0; i < flows.size(); ++i) {
        if (!provider.callsOf(flows[i], Kind::outboundComplete).empty()) told.push_back(i);
    }
    return told;
}

// Takes (inbound, outbound) from every flowClosed report, walking the flows in the order they
// began rather than the order the reports arrived. Statistics reports are skipped, and a flow that
// asked for no reports adds nothing.
std::vector<std::pair<uint64_t, uint64_t>> closedCounts(const RecordingProvider& provider) {
    std::vector<std::pair<uint64_t, uint64_t>> counts;
    for (const FilterFlowRef& flow : provider.flows()) {
        for (const auto& call : provider.callsOf(flow, Kind::report)) {
            if (call.report.event == FilterReport::Event::flowClosed) {
                counts.emplace_back(call.report.bytesInboundCount, call.report.bytesOutboundCount);
            }
        }
    }
    return counts;
}

// Replays a recorded loopback capture. Each flow's outbound bytes go through the TLS, QUIC or HTTP
// first-bytes readers and DNS answers go through the response parser, and every name found is
// recorded in the host's summary.
TEST(CaptureReplayHostTests, ReplaysARealLoopbackCaptureThroughTheFirstBytesReaders) {
    const Bytes resolver(32, 0x53);
    CaptureReplayOptions options;
    options.resolverToken = resolver;
    CaptureReplayHost host(options);
    RecordingProvider provider(host);
    std::mutex mutex;
    std::map<UUID, Bytes> gathered;
    // UDP to port 53 sent with the resolver token is a lookup and is peeked inbound for its
    // answers. TCP, and anything else to port 443, is peeked outbound. The rest is allowed but
    // still reports, so its closing counts appear below.
    provider.onNewFlow = [&](const FilterFlowRef& flow) {
        const uint16_t port = flow->remoteEndpoint->port;
        if (flow->socketProtocol == FilterFlow::udp && port == 53 &&
            flow->sourceProcessAuditToken == resolver) {
            return NewFlowVerdict::peekInbound(4096).reporting();
        }
        if (flow->socketProtocol == FilterFlow::tcp || port == 443) return NewFlowVerdict::peekOutbound(4096);
        return NewFlowVerdict::allow().reporting();
    };
    // Each flow's bytes accumulate under its identifier, and the offset check asserts that every
    // call starts where the previous call for that flow ended.
    provider.onOutbound = [&](const FilterFlowRef& flow, int64_t offset, std::span<const uint8_t> bytes) {
        std::lock_guard lock(mutex);
        Bytes& held = gathered[flow->identifier];
        EXPECT_EQ(offset, static_cast<int64_t>(held.size()));
        held.insert(held.end(), bytes.begin(), bytes.end());
        const bool tcp = flow->socketProtocol == FilterFlow::tcp;
        std::string reader = tcp ? "tls" : "quic";
        SNIInspection found = tcp ? OutboundInspector::tls(held) : OutboundInspector::quic(held);
        // A TCP stream in which the TLS reader finds no name gets a second try as HTTP, and reader
        // records which reader found it.
        if (tcp && found.kind() == SNIInspection::Kind::notFound) {
            reader = "http";
            found = OutboundInspector::http(held);
        }
        // Not enough yet: the filter passes nothing and asks to peek one byte beyond what it
        // holds. With 600 bytes held, the limit becomes 601, so the host calls again once more
        // bytes arrive.
        if (found.kind() == SNIInspection::Kind::needMoreData)
            return DataVerdict::passPeek(0, held.size() + 1);
        if (found.isFound()) host.summary().nameLearnt(reader, found.name());
        return DataVerdict::allow().reporting();
    };
    provider.onInbound = [&](const FilterFlowRef&, int64_t, std::span<const uint8_t> bytes) {
        if (const auto answer = DNSResponseParser::parse(bytes))
            host.summary().nameLearnt("dns", answer->question);
        return DataVerdict::passPeek(bytes.size(), 4096);
    };

    host.replay(std::filesystem::path(TOVRIN_TEST_DATA_DIR) / "capture/loopback.pcapng", provider);

    using Names = ReplaySummary::LearntNames;
    // Each reader maps to the number of distinct names it learnt and the names listed in sorted
    // order.
    const std::map<std::string, Names, std::less<>> names{
        {"dns", Names{2, {"multi.example.org", "www.example.com"}}},
        {"http", Names{1, {"www.example.net"}}},
        {"quic", Names{1, {"example.com"}}},
        {"tls", Names{3, {"example.com", "large.example.com", "www.example.org"}}}};
    EXPECT_EQ(host.summary().names(), names);
    const auto& counts = host.summary().counts;
    EXPECT_EQ(counts.packets, 64u);
    EXPECT_EQ(counts.skippedFor(PacketDecoder::Skip::otherProtocol), 1u);  // the ICMP port unreachable
    EXPECT_EQ(counts.withoutStart, 0u) << "the last ACKs after the FINs belong to connections it saw";
    EXPECT_EQ(counts.tcpFlows, 4u);
    EXPECT_EQ(counts.udpFlows, 4u);
    // Eight passed equals the 4 TCP and 4 UDP flows, so no flow was dropped.
    EXPECT_EQ(counts.passed, 8u);
    EXPECT_EQ(provider.stopReason(), ProviderStopReason::none);

    // Byte counts of each flow's closed report, as the capture's sequence numbers give them: curl,
    // s_client over IPv6, the ClientHello in two parts ended by a reset, HTTP, the three lookups
    // and the QUIC Initial.
    const std::vector<std::pair<uint64_t, uint64_t>> expected{
        {1875, 727}, {1875, 444}, {1341, 1344}, {475, 79}, {49, 33}, {67, 33}, {61, 33}, {0, 1200}};
    EXPECT_EQ(closedCounts(provider), expected);

    // The ClientHello written in two parts was shown from offset 0 on, each call where the one
    // before ended, up to its last byte.
    const auto split = provider.callsOf(provider.flows()[2], Kind::outbound);
    ASSERT_GE(split.size(), 2u);
    EXPECT_EQ(split[0].bytes.size(), 600u);
    int64_t next = 0;
    for (const auto& call : split) {
        EXPECT_EQ(call.offset, next);
        next += static_cast<int64_t>(call.bytes.size());
    }
    EXPECT_EQ(next, 1344);
}

TEST(CaptureReplayHostTests, ShowsOutboundBytesInOrderUpToWhereEachVerdictAsks) {
    Capture capture;
    // Both initial sequence numbers sit just below 2^32, so the sequence numbers wrap inside the
    // conversation and offsets must be counted across the wrap.
    const TCPConversation tcp(capture.builder, client, server, 0xFFFFFF00, 0xFFFFFFF0);  // both wrap
    const Bytes hello = testData("tls/clienthello-curl.bin");                            // 517 bytes
    const Bytes later(100, 'x');
    const Bytes reply(300, 'y');
    capture.add(0.0, tcp.syn());
    capture.add(0.1, tcp.synAck());
    capture.add(0.2, tcp.ack());
    capture.add(0.3, tcp.client(400, slice(hello, 400, 517)));  // ahead of a hole
    capture.add(0.4, tcp.client(0, slice(hello, 0, 200)));
    capture.add(0.5, tcp.client(0, slice(hello, 0, 200)));      // again
    capture.add(0.6, tcp.client(150, slice(hello, 150, 400)));  // overlapping what came
    capture.add(0.7, tcp.server(0, reply));
    capture.add(0.8, tcp.client(517, later));
    capture.add(0.9, tcp.clientFin(617));
    capture.add(1.0, tcp.serverFin(300));

    CaptureReplayHost host;
    RecordingProvider provider(host);
    size_t seen = 0;
    // seen totals the bytes shown so far. Until it reaches 517, the filter passes nothing and asks
    // for 100 more. Trace: 200 bytes are shown and the limit becomes 300. The overlapping segment
    // fills the hole, then 100 more are shown (limit 400), then 100 more (limit 500), then only
    // the 17 bytes left up to 517, after which the filter allows.
    provider.onOutbound = [&](const FilterFlowRef&, int64_t, std::span<const uint8_t> bytes) {
        seen += bytes.size();
        return seen < hello.size() ? DataVerdict::passPeek(0, seen + 100) : DataVerdict::allow().reporting();
    };
    host.replay(capture.write(), provider);

    ASSERT_EQ(provider.flows().size(), 1u);
    const FilterFlowRef flow = provider.flows()[0];
    EXPECT_EQ(flow->socketProtocol, FilterFlow::tcp);
    EXPECT_EQ(flow->remoteEndpoint, NetworkEndpoint::of(server.address, 443));
    // The host was built without options, so no local port maps to an app token.
    EXPECT_FALSE(flow->sourceAppAuditToken);
    const std::vector<std::pair<int64_t, Bytes>> expected{{0, slice(hello, 0, 200)},
                                                          {200, slice(hello, 200, 300)},
                                                          {300, slice(hello, 300, 400)},
                                                          {400, slice(hello, 400, 500)},
                                                          {500, slice(hello, 500, 517)}};
    EXPECT_EQ(deliveries(provider.callsOf(flow, Kind::outbound)), expected);
    // Nothing is shown inbound, because the default new-flow verdict peeks outbound only.
    EXPECT_TRUE(provider.callsOf(flow, Kind::inbound).empty());
    // Outbound 617 is the 517-byte hello plus the 100 later bytes, and inbound 300 is the reply.
    // The duplicate and overlapping copies are not counted twice.
    EXPECT_EQ(closedCounts(provider), (std::vector<std::pair<uint64_t, uint64_t>>{{300, 617}}));
}

TEST(CaptureReplayHostTests, AFilterThatAsksForEverythingIsShownEveryByte) {
    Capture capture;
    const TCPConversation tcp(capture.builder, client, server);
    capture.add(0, tcp.syn());
    capture.add(1, tcp.client(0, Bytes(10, 'a')));
    capture.add(2, tcp.client(10, Bytes(10, 'b')));
    constexpr uint64_t everything = std::numeric_limits<uint64_t>::max();

    CaptureReplayHost host;
    RecordingProvider provider(host);
    // The peek limit is the largest uint64_t, so adding it to any nonzero offset would exceed the
    // type. The test expects each 10-byte segment to be shown once, at its own offset.
    provider.onNewFlow = [](const FilterFlowRef&) { return NewFlowVerdict::peekOutbound(everything); };
    provider.onOutbound = [](const FilterFlowRef&, int64_t, std::span<const uint8_t> bytes) {
        return DataVerdict::passPeek(bytes.size(), everything);
    };
    host.replay(capture.write(), provider);

    const std::vector<std::pair<int64_t, Bytes>> expected{{0, Bytes(10, 'a')}, {10, Bytes(10, 'b')}};
    EXPECT_EQ(deliveries(provider.callsOf(provider.flows()[0], Kind::outbound)), expected);
}

TEST(CaptureReplayHostTests, ReportsStatisticsEveryTenCaptureSecondsThenTheCloseWithCumulativeCounts) {
    Capture capture;
    const PacketBuilder::Endpoint game{"192.0.2.20", 4433};
    const Bytes ten(10, 1), twenty(20, 2);
    capture.add(100, capture.builder.udp(client, game, ten));
    capture.add(105, capture.builder.udp(game, client, twenty));
    capture.add(111, capture.builder.udp(client, game, ten));
    capture.add(125, capture.builder.udp(game, client, twenty));
    capture.add(126, capture.builder.udp(client, game, ten));

    CaptureReplayHost host;
    RecordingProvider provider(host);
    // Allowed with reports: the filter sees no bytes but still gets statistics reports and the
    // close.
    provider.onNewFlow = [](const FilterFlowRef&) { return NewFlowVerdict::allow().reporting(); };
    host.replay(capture.write(), provider);

    ASSERT_EQ(provider.flows().size(), 1u);
    std::vector<std::tuple<FilterFlowRef, FilterReport::Event, uint64_t, uint64_t>> reports;
    for (const auto& call : provider.callsOf(provider.flows()[0], Kind::report)) {
        reports.emplace_back(call.report.flow, call.report.event, call.report.bytesInboundCount,
                             call.report.bytesOutboundCount);
    }
    const FilterFlowRef flow = provider.flows()[0];
    // Trace of the cumulative counts. At 111 s, outbound is 10 + 10 and inbound is 20, giving the
    // first statistics report (20, 20). At 125 s, inbound reaches 40, giving the second (40, 20).
    // The datagram at 126 s brings outbound to 30 for the close. Each statistics report already
    // includes the packet that crossed the ten-second mark.
    const decltype(reports) expected{{flow, FilterReport::Event::flowStatistics, 20, 20},
                                     {flow, FilterReport::Event::flowStatistics, 40, 20},
                                     {flow, FilterReport::Event::flowClosed, 40, 30}};
    EXPECT_EQ(reports, expected);
    EXPECT_TRUE(provider.callsOf(flow, Kind::outbound).empty()) << "an allowed flow shows nothing";
}

TEST(CaptureReplayHostTests, ADroppedFlowShowsAndReportsNothingMore) {
    Capture capture;
    const TCPConversation tcp(capture.builder, client, server);
    const PacketBuilder::Endpoint game{"192.0.2.20", 4433};
    capture.add(0, tcp.syn());
    capture.add(1, tcp.synAck());
    capture.add(2, tcp.client(0, Bytes(50, 'a')));
    capture.add(3, tcp.client(50, Bytes(50, 'b')));
    capture.add(4, capture.builder.udp(client, game, Bytes(10, 1)));
    capture.add(5, capture.builder.udp(client, game, Bytes(10, 1)));
    capture.add(6, capture.builder.udp(game, client, Bytes(10, 1)));
    capture.add(7, tcp.client(100, Bytes(50, 'c')));

    CaptureReplayHost host;
    RecordingProvider provider(host);
    // Drop ends a UDP flow at its start. The TCP flow is ended by the drop verdict on its first
    // bytes.
    provider.onNewFlow = [](const FilterFlowRef& flow) {
        return flow->socketProtocol == FilterFlow::udp ? NewFlowVerdict::drop().reporting()
                                                       : NewFlowVerdict::peekOutbound(4096).reporting();
    };
    provider.onOutbound = [](const FilterFlowRef&, int64_t, std::span<const uint8_t>) {
        return DataVerdict::drop();
    };
    host.replay(capture.write(), provider);

    const auto flows = provider.flows();
    ASSERT_EQ(flows.size(), 2u) << "a dropped UDP flow's later datagrams make no new flow";
    // The first 50 bytes were shown and dropped, so the bytes sent at 3 s and 7 s are neither
    // shown nor reported, although the new-flow verdict asked for reports.
    EXPECT_EQ(provider.callsOf(flows[0]).size(), 2u) << "the new flow and its first bytes";
    EXPECT_EQ(provider.callsOf(flows[1]).size(), 1u) << "the new flow only";
    // One dropped flow of each protocol.
    EXPECT_EQ(host.summary().counts.dropped, 2u);
}

TEST(CaptureReplayHostTests, FlowsCarryTheAppTokenOfTheirLocalPortAndLookupsTheResolverToken) {
    Capture capture;
    const Bytes app(32, 0xA1), resolver(32, 0x53);
    const PacketBuilder::Endpoint mappedPort{"10.0.0.2", 40000}, otherPort{"10.0.0.2", 40001};
    const PacketBuilder::Endpoint dns{"192.0.2.53", 53}, mdns{"224.0.0.251", 5353};
    const Bytes query = testData("dns/query-www-a.bin");
    const Bytes first = testData("dns/www-a.bin"), second = testData("dns/multi-a.bin");
    capture.add(0, capture.builder.udp(mappedPort, dns, query));
    capture.add(1, capture.builder.udp(dns, mappedPort, first));
    capture.add(2, capture.builder.udp(dns, mappedPort, second));
    capture.add(3, capture.builder.udp(otherPort, dns, query));
    capture.add(4, capture.builder.udp(mappedPort, mdns, query));
    capture.add(5, TCPConversation(capture.builder, mappedPort, server).syn());

    CaptureReplayOptions options;
    options.appTokensByLocalPort[40000] = app;
    options.resolverToken = resolver;
    CaptureReplayHost host(options);
    RecordingProvider provider(host);
    // Every flow peeks inbound, but only the first lookup receives answers.
    provider.onNewFlow = [](const FilterFlowRef&) { return NewFlowVerdict::peekInbound(4096); };
    host.replay(capture.write(), provider);

    const auto flows = provider.flows();
    ASSERT_EQ(flows.size(), 4u);
    struct Expected {
        std::optional<Bytes> app, sender;
    };
    // Local port 40000 maps to the app token, and the resolver token marks name lookups. A query
    // to port 53 carries the app token as source app and the resolver as sender, and from the
    // unmapped port 40001 it carries no app token at all. The multicast query to port 5353 and the
    // TCP connection from the mapped port carry the app token as both.
    const Expected expected[] = {{app, resolver}, {std::nullopt, resolver}, {app, app}, {app, app}};
    for (size_t i = 0; i < flows.size(); ++i) {
        EXPECT_EQ(flows[i]->sourceAppAuditToken, expected[i].app) << "flow " << i;
        EXPECT_EQ(flows[i]->sourceProcessAuditToken, expected[i].sender) << "flow " << i;
    }
    // The two answers reach the first lookup as one inbound stream, with the second at the first's
    // length.
    const std::vector<std::pair<int64_t, Bytes>> answers{{0, first}, {int64_t(first.size()), second}};
    EXPECT_EQ(deliveries(provider.callsOf(flows[0], Kind::inbound)), answers);
}

TEST(CaptureReplayHostTests, APausedFlowHoldsTheReplayUntilItsResumeArrives) {
    Capture capture;
    const TCPConversation first(capture.builder, client, server);
    const TCPConversation second(capture.builder, {"10.0.0.2", 50001}, server);
    capture.add(0, first.syn());
    capture.add(1, first.synAck());
    capture.add(2, first.client(0, Bytes(10, 'a')));
    capture.add(3, second.syn());

    CaptureReplayHost host;
    RecordingProvider provider(host);
    std::vector<std::thread> identityWork;
    FilterFlowRef stray = std::make_shared<const FilterFlow>();
    // Every flow is paused, and a thread is started that first resumes stray, a flow never handed
    // over, and then the real flow. The host ignores the stray resume and holds the replay until
    // the real one arrives.
    provider.onNewFlow = [&](const FilterFlowRef& flow) {
        // Resumed from elsewhere, as the identity work does, after a resume of a flow not paused.
        identityWork.emplace_back([&host, flow, stray] {
            host.resumeFlow(stray, NewFlowVerdict::drop());
            host.resumeFlow(flow, NewFlowVerdict::peekOutbound(4096));
        });
        return NewFlowVerdict::pause();
    };
    host.replay(capture.write(), provider);
    // Every std::thread must be joined before it is destroyed. Joining only after replay leaves
    // the resumes free to arrive while replay runs.
    for (std::thread& thread : identityWork) thread.join();

    const auto calls = provider.calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0].kind, Kind::newFlow);
    EXPECT_EQ(calls[1].kind, Kind::outbound) << "the resume's verdict holds before the next packet";
    EXPECT_EQ(calls[2].kind, Kind::newFlow);
    // Two ignored resumes: one stray resume before each of the two flows' real resumes.
    EXPECT_EQ(host.summary().counts.ignoredResumes, 2u);
    EXPECT_EQ(host.summary().counts.passed, 2u);
}

TEST(CaptureReplayHostTests, AFlowNeverResumedPassesNothing) {
    Capture capture;
    const TCPConversation tcp(capture.builder, client, server);
    capture.add(0, tcp.syn());
    capture.add(1, tcp.synAck());
    capture.add(2, tcp.client(0, Bytes(10, 'a')));
    capture.add(3, tcp.clientFin(10));

    CaptureReplayOptions options;
    options.pauseLimit = 0;
    CaptureReplayHost host(options);
    RecordingProvider provider(host);
    // With pauseLimit 0 and no resume ever sent, the replay must still finish. The flow is handed
    // over but never shown its bytes, and it is counted as never resumed.
    provider.onNewFlow = [](const FilterFlowRef&) { return NewFlowVerdict::pause(); };
    host.replay(capture.write(), provider);

    EXPECT_EQ(provider.calls().size(), 1u);
    EXPECT_EQ(host.summary().counts.neverResumed, 1u);
}

TEST(CaptureReplayHostTests, AFlowWhoseOutboundSideEndsBeforeADecisionIsAskedOnce) {
    Capture capture;
    const TCPConversation finishes(capture.builder, client, server);
    const TCPConversation resets(capture.builder, {"10.0.0.2", 50001}, server);
    const PacketBuilder::Endpoint quic{"192.0.2.30", 443};
    capture.add(0, finishes.syn());
    capture.add(1, finishes.client(0, Bytes{0x16, 0x03, 0x01}));
    capture.add(2, finishes.clientFin(3));
    capture.add(3, finishes.server(0, Bytes(40, 'r')));
    capture.add(4, finishes.serverFin(40));
    capture.add(5, resets.syn());
    capture.add(6, resets.clientReset(0));
    capture.add(7, capture.builder.udp(client, quic, Bytes(1200, 0xC0)));

    CaptureReplayHost host;
    RecordingProvider provider(host);
    provider.onOutbound = [](const FilterFlowRef&, int64_t, std::span<const uint8_t> bytes) {
        return DataVerdict::passPeek(0, bytes.size() + 1);  // never enough
    };
    // Each flow reaches its outbound end while the filter is still undecided. The first connection
    // ends with its FIN, the second with its reset after sending no bytes, and the datagram flow
    // with the end of the replay. The connections are dropped at that point, and the datagram flow
    // is allowed with reports.
    provider.onOutboundComplete = [](const FilterFlowRef& flow) {
        return flow->socketProtocol == FilterFlow::tcp ? DataVerdict::drop()
                                                       : DataVerdict::allow().reporting();
    };
    host.replay(capture.write(), provider);

    const auto flows = provider.flows();
    ASSERT_EQ(flows.size(), 3u);
    // Exactly one completion per flow, even though the first connection's server keeps sending
    // after the client's FIN.
    for (const auto& flow : flows) EXPECT_EQ(provider.callsOf(flow, Kind::outboundComplete).size(), 1u);
    // The first connection asked for no reports: the default new-flow verdict asks for none, and
    // its completion verdict dropped it.
    EXPECT_TRUE(provider.callsOf(flows[0], Kind::report).empty());
    EXPECT_EQ(closedCounts(provider), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 1200}}));
    EXPECT_EQ(host.summary().counts.dropped, 2u);
    EXPECT_EQ(host.summary().counts.passed, 1u);
}

// A filter that looks only at some of a flow's datagrams (those with the long-header bit, say) is
// shown only those, each at its offset in the direction's bytes, in both directions; the others
// pass unseen and are counted like every byte.
TEST(CaptureReplayHostTests, ShowsOnlyTheDatagramsTheFilterSelects) {
    Capture capture;
    auto datagram = [](uint8_t first, size_t size) {
        Bytes bytes(size, 0x5A);
        bytes[0] = first;
        return bytes;
    };
    capture.add(0, capture.builder.udp(client, server, datagram(0xC0, 1200)));
    capture.add(1, capture.builder.udp(client, server, datagram(0x40, 100)));
    capture.add(2, capture.builder.udp(server, client, datagram(0x41, 1000)));
    capture.add(3, capture.builder.udp(client, server, datagram(0x42, 50)));
    capture.add(4, capture.builder.udp(server, client, datagram(0xE0, 80)));
    capture.add(5, capture.builder.udp(client, server, datagram(0xD0, 1200)));
    capture.add(6, capture.builder.udp(client, server, Bytes{}));

    CaptureReplayHost host;
    RecordingProvider provider(host);
    // Both directions are looked at. Each data verdict then narrows what is shown, and the test
    // expects only datagrams whose first byte has bit 0x80 set to be shown after each direction's
    // first.
    provider.onNewFlow = [](const FilterFlowRef&) { return NewFlowVerdict::filterData(true, 4096, true, 4096); };
    auto longHeadersOnly = [](const FilterFlowRef&, int64_t, std::span<const uint8_t> bytes) {
        return DataVerdict::passPeek(bytes.size(), 4096).showingOnlyDatagrams(0x80, 0x80).reporting();
    };
    provider.onOutbound = longHeadersOnly;
    provider.onInbound = longHeadersOnly;
    host.replay(capture.write(), provider);

    const auto flows = provider.flows();
    ASSERT_EQ(flows.size(), 1u);
    // Outbound trace: 0xC0 (1200 bytes) is shown at 0. 0x40 (100) and 0x42 (50) pass unseen but
    // advance the offset, so 0xD0 appears at 1200 + 100 + 50 = 1350. The empty datagram shows
    // nothing.
    EXPECT_EQ(deliveries(provider.callsOf(flows[0], Kind::outbound)),
              (std::vector<std::pair<int64_t, Bytes>>{{0, datagram(0xC0, 1200)}, {1350, datagram(0xD0, 1200)}}));
    // A direction's first datagram is shown whatever it holds: only a verdict selects.
    EXPECT_EQ(deliveries(provider.callsOf(flows[0], Kind::inbound)),
              (std::vector<std::pair<int64_t, Bytes>>{{0, datagram(0x41, 1000)}, {1000, datagram(0xE0, 80)}}));
    // The totals count every datagram: inbound is 1000 + 80 = 1080, and outbound is 1200 + 100 +
    // 50 + 1200 + 0 = 2550.
    EXPECT_EQ(closedCounts(provider), (std::vector<std::pair<uint64_t, uint64_t>>{{1080, 2550}}));
}

TEST(CaptureReplayHostTests, TellsFlowsApartByTheirStartAndIdleTime) {
    Capture capture;
    const TCPConversation original(capture.builder, client, server, 1000);
    const TCPConversation reused(capture.builder, client, server, 9000);
    const TCPConversation startedBefore(capture.builder, {"10.0.0.2", 50001}, server);
    const PacketBuilder::Endpoint game{"192.0.2.20", 4433};
    capture.add(0, original.syn());
    capture.add(1, original.syn());  // the SYN sent again
    capture.add(2, original.client(0, Bytes(10, 'a')));
    capture.add(3, reused.syn());  // the same ports, a new connection
    // startedBefore sends data without a SYN. Neither of its two packets makes a flow, and both
    // count as packets without a start.
    capture.add(4, startedBefore.client(0, Bytes(10, 'a')));
    capture.add(5, startedBefore.server(0, Bytes(10, 'a')));
    capture.add(10, capture.builder.udp(client, game, Bytes(10, 1)));
    // 59.9 s of quiet keeps the UDP flow, but the next gap of 60.1 s starts a second one.
    capture.add(69.9, capture.builder.udp(game, client, Bytes(10, 1)));
    capture.add(130, capture.builder.udp(client, game, Bytes(10, 1)));  // a minute later

    CaptureReplayHost host;
    RecordingProvider provider(host);
    provider.onNewFlow = [](const FilterFlowRef&) { return NewFlowVerdict::allow(); };
    host.replay(capture.write(), provider);

    // Two connections: the resent SYN joins the original, while the later SYN on the same ports,
    // with another initial sequence number, starts a new one.
    EXPECT_EQ(host.summary().counts.tcpFlows, 2u);
    EXPECT_EQ(host.summary().counts.udpFlows, 2u);
    EXPECT_EQ(host.summary().counts.withoutStart, 2u);
    EXPECT_EQ(provider.flows().size(), 4u);
}

TEST(CaptureReplayHostTests, FlowsTheSettingsDoNotCoverAreNotHandedOver) {
    Capture capture;
    capture.add(0, TCPConversation(capture.builder, client, server).syn());
    capture.add(1, capture.builder.udp(client, {"192.0.2.53", 53}, Bytes(10, 1)));

    CaptureReplayHost host;
    // One rule filters outbound TCP data, and the default action allows everything else. The UDP
    // datagram is therefore never handed over and counts as unfiltered.
    const FilterSettings tcpOnly{
        {{{std::nullopt, FilterSettings::Protocol::tcp, FilterSettings::Direction::outbound},
          FilterSettings::Action::filterData}},
        FilterSettings::Action::allow};
    RecordingProvider provider(host, tcpOnly);
    host.replay(capture.write(), provider);

    ASSERT_EQ(provider.flows().size(), 1u);
    EXPECT_EQ(provider.flows()[0]->socketProtocol, FilterFlow::tcp);
    EXPECT_EQ(host.summary().counts.unfiltered, 1u);
}

TEST(CaptureReplayHostTests, EveryLinkLayerReplaysAlike) {
    std::vector<std::vector<std::pair<int64_t, Bytes>>> shown;
    // Five link layers carry the same IPv6 connection and IPv4 datagram. With the default
    // behaviour, each flow shows its first bytes once at offset 0 and is then allowed, so every
    // layer must record the same two outbound calls.
    for (const LinkLayer link : {LinkLayer::ethernet, LinkLayer::rawIP, LinkLayer::loopback,
                                 LinkLayer::linuxCooked, LinkLayer::linuxCooked2}) {
        Capture capture(link);
        const TCPConversation tcp(capture.builder, {"2001:db8::2", 50000}, {"2001:db8::10", 443});
        capture.add(0, tcp.syn());
        capture.add(1, tcp.client(0, Bytes(10, 'a')));
        capture.add(2, capture.builder.udp({"10.0.0.2", 40000}, {"192.0.2.30", 443}, Bytes(20, 'b')));
        CaptureReplayHost host;
        RecordingProvider provider(host);
        host.replay(capture.write(), provider);
        std::vector<std::pair<int64_t, Bytes>> calls;
        for (const auto& call : provider.calls()) {
            if (call.kind == Kind::outbound) calls.emplace_back(call.offset, call.bytes);
        }
        shown.push_back(calls);
    }
    const std::vector<std::pair<int64_t, Bytes>> expected{{0, Bytes(10, 'a')}, {0, Bytes(20, 'b')}};
    for (const auto& calls : shown) EXPECT_EQ(calls, expected);
}

TEST(CaptureReplayHostTests, BytesTheCaptureCutOffShowAsAGapAndCountOnTheWire) {
    Capture capture(LinkLayer::ethernet, 100);  // headers (54 bytes) and 46 payload bytes kept
    const TCPConversation tcp(capture.builder, client, server);
    const Bytes part(500, 'p');
    capture.add(0, tcp.syn());
    capture.add(1, tcp.client(0, part));
    capture.add(2, tcp.client(500, part));

    CaptureReplayHost host;
    RecordingProvider provider(host);
    provider.onOutbound = [](const FilterFlowRef&, int64_t offset, std::span<const uint8_t> bytes) {
        return offset == 0 ? DataVerdict::passPeek(0, bytes.size() + 1) : DataVerdict::allow().reporting();
    };
    host.replay(capture.write(), provider);

    // The first call, at offset 0, holds only the 46 captured bytes, and asking for 47 leaves 1
    // byte wanted. Bytes 46 to 500 are missing, so the next bytes shown start at 500, cut to that
    // 1 byte, and the filter then allows.
    const auto calls = provider.callsOf(provider.flows()[0], Kind::outbound);
    // The filter asked for one byte more than it had; past the gap it is shown as many.
    const std::vector<std::pair<int64_t, Bytes>> expected{{0, Bytes(46, 'p')}, {500, Bytes(1, 'p')}};
    EXPECT_EQ(deliveries(calls), expected);
    // Outbound follows the wire length of the two full 500-byte segments, not the 46 bytes kept
    // from each.
    EXPECT_EQ(closedCounts(provider), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 1000}}));
}

// A connection whose capture lost a segment for good: the bytes after the hole count, as far as the
// stream's furthest byte, whether the filter still looked at the connection or had allowed it.
TEST(CaptureReplayHostTests, TheBytesPastAHoleThatNeverFillsCountWhenTheConnectionCloses) {
    for (const bool looks : {false, true}) {
        SCOPED_TRACE(looks ? "looked at" : "allowed");
        Capture capture;
        const TCPConversation tcp(capture.builder, client, server);
        capture.add(0, tcp.syn());
        capture.add(0.1, tcp.client(0, Bytes(10, 'g')));
        // The server segments cover 0 to 20000 in steps of 1000, except 3000 to 4000, which is a
        // hole that never fills.
        for (uint64_t at = 0; at < 20000; at += 1000) {
            if (at != 3000) capture.add(0.2, tcp.server(at, Bytes(1000, 'r')));
        }
        capture.add(0.3, tcp.serverFin(20000));
        capture.add(0.4, tcp.clientFin(10));

        CaptureReplayHost host;
        RecordingProvider provider(host);
        provider.onNewFlow = [](const FilterFlowRef&) { return NewFlowVerdict::filterData(true, 4096, true, 4096); };
        provider.onOutbound = [&](const FilterFlowRef&, int64_t, std::span<const uint8_t>) {
            // When looks is true, the connection stays under watch (it passes 10 bytes and wants
            // 100); otherwise its first bytes allow it.
            return looks ? DataVerdict::passPeek(10, 100).reporting() : DataVerdict::allow().reporting();
        };
        provider.onInbound = [](const FilterFlowRef&, int64_t, std::span<const uint8_t>) {
            return DataVerdict::passPeek(0, 8000);  // never decides on them
        };
        host.replay(capture.write(), provider);
        // Inbound reaches 20000, the stream's furthest byte, although only 19 of its 20 segments
        // were captured. Outbound is the client's 10 bytes.
        EXPECT_EQ(closedCounts(provider), (std::vector<std::pair<uint64_t, uint64_t>>{{20000, 10}}));
    }
}

TEST(CaptureReplayHostTests, UnreadableCapturesAndFailedStartsAreErrorsButABrokenTailIsNot) {
    TemporaryFolder folder;
    // Each call uses a fresh host and provider and must throw ReplayError with a message that
    // contains part. A normal return is an ADD_FAILURE, and other exception types escape.
    auto expectError = [](const std::filesystem::path& path, const std::string& part,
                          std::optional<ProviderError> startError = std::nullopt) {
        CaptureReplayHost host;
        RecordingProvider provider(host);
        provider.startError = startError;
        try {
            host.replay(path, provider);
            ADD_FAILURE() << "no error for " << path;
        } catch (const ReplayError& error) {
            EXPECT_NE(std::string(error.what()).find(part), std::string::npos) << error.what();
        }
    };
    expectError(folder.path() / "missing.pcap", "missing.pcap");
    std::ofstream(folder.path() / "text.pcap") << "not a capture at all, just some text\n";
    expectError(folder.path() / "text.pcap", "text.pcap");
    // A pcap file header (written out here) of link type 105, IEEE 802.11.
    const Bytes wifiHeader{0xd4, 0xc3, 0xb2, 0xa1, 2,    0,    4, 0, 0,   0, 0, 0,
                           0,    0,    0,    0,    0xff, 0xff, 0, 0, 105, 0, 0, 0};
    std::ofstream(folder.path() / "wifi.pcap", std::ios::binary)
        .write(reinterpret_cast<const char*>(wifiHeader.data()), std::streamsize(wifiHeader.size()));
    expectError(folder.path() / "wifi.pcap", "not supported");

    Capture capture;
    const TCPConversation tcp(capture.builder, client, server);
    capture.add(0, tcp.syn());
    capture.add(1, tcp.client(0, Bytes(10, 'a')));
    const auto path = capture.write();
    // RecordingProvider hands startError to the start completion in place of the host's own
    // answer, and the host's message wraps it.
    expectError(path, "the filter did not start: no permission", ProviderError{"no permission"});

    // A file that breaks off in its last packet: everything before is replayed.
    std::filesystem::resize_file(path, std::filesystem::file_size(path) - 5);
    CaptureReplayHost host;
    RecordingProvider provider(host);
    host.replay(path, provider);
    EXPECT_EQ(provider.flows().size(), 1u);
    // readError holds a value once the broken tail is reached, yet the packet before it still made
    // its flow.
    EXPECT_TRUE(host.summary().counts.readError);
}

// A stop shows the filter nothing more, but the flows it leaves open that asked for reports get
// their closing reports with every byte they moved, before the provider stops: datagram flows
// (the last one made by the datagram during whose verdict the stop came), connections still open
// and a connection still looked at. A flow that asked for none gets none.
TEST(CaptureReplayHostTests, AStopRequestEndsTheReplayWithTheClosingReportsOfOpenFlows) {
    Capture capture;
    const TCPConversation first(capture.builder, client, server);
    const TCPConversation second(capture.builder, {"10.0.0.2", 50001}, server);
    const TCPConversation third(capture.builder, {"10.0.0.2", 50002}, server);
    const TCPConversation fourth(capture.builder, {"10.0.0.2", 50003}, server);
    capture.add(0, first.syn());
    capture.add(0.1, first.client(0, Bytes(10, 'a')));
    capture.add(0.2, first.server(0, Bytes(30, 'b')));
    capture.add(1, capture.builder.udp({"10.0.0.2", 50100}, {"192.0.2.20", 443}, Bytes(1200, 'q')));
    capture.add(1.1, capture.builder.udp({"192.0.2.20", 443}, {"10.0.0.2", 50100}, Bytes(40, 'r')));
    capture.add(2, second.syn());
    capture.add(2.1, second.client(0, Bytes(7, 'c')));
    capture.add(3, third.syn());
    capture.add(3.1, third.client(0, Bytes(5, 'd')));
    capture.add(4, fourth.syn());
    capture.add(6, capture.builder.udp({"10.0.0.2", 50101}, {"192.0.2.20", 443}, Bytes(1200, 'q')));

    CaptureReplayHost host;
    RecordingProvider provider(host);
    // flows() already includes the flow being decided. Case 4 is the third connection, case 5 is
    // the fourth connection (which asks for no reports) and case 6 is the second datagram flow,
    // during whose verdict the stop is requested.
    provider.onNewFlow = [&](const FilterFlowRef&) {
        switch (provider.flows().size()) {
            case 4: return NewFlowVerdict::peekOutbound(100).reporting();  // still looked at
            case 5: return NewFlowVerdict::allow();  // asks for no reports
            case 6:
                host.requestStop();
                return NewFlowVerdict::allow().reporting();
            default: return NewFlowVerdict::allow().reporting();
        }
    };
    // The connection looked at wants more than its first bytes, which never come.
    provider.onOutbound = [&](const FilterFlowRef&, int64_t, std::span<const uint8_t>) {
        return DataVerdict::passPeek(0, 100);
    };
    host.replay(capture.write(), provider);

    ASSERT_EQ(provider.flows().size(), 6u);
    // (inbound, outbound) of each flow that asked for reports, in the order the flows began.
    EXPECT_EQ(closedCounts(provider),
              (std::vector<std::pair<uint64_t, uint64_t>>{{30, 10}, {40, 1200}, {0, 7}, {0, 5}, {0, 1200}}));
    EXPECT_EQ(provider.stopReason(), ProviderStopReason::userInitiated);
    // The flows a stop leaves open still count, each under the outcome it stands at.
    EXPECT_EQ(host.summary().counts.tcpFlows, 4u);
    EXPECT_EQ(host.summary().counts.udpFlows, 2u);
    // passed counts all six flows, including the undecided one and the one that asked for no
    // reports.
    EXPECT_EQ(host.summary().counts.passed, 6u);
}

// A stop ends the flows the filter still decides: one some of whose bytes went on (a connection
// whose first bytes passed while its server's answer is awaited, a datagram flow, whose datagrams
// cannot be held up) is told that its outbound side ended, as at its own end, and its verdict
// stands for its closing report; a connection whose bytes were all held moved nothing and hears
// nothing. The closing reports count the bytes past a hole that never filled.
TEST(CaptureReplayHostTests, AStopDecidesTheFlowsStillLookedAtWhoseBytesWentOn) {
    Capture capture;
    const TCPConversation watched(capture.builder, client, server);
    const TCPConversation held(capture.builder, {"10.0.0.2", 50001}, server);
    const TCPConversation holed(capture.builder, {"10.0.0.2", 50002}, server);
    const PacketBuilder::Endpoint game{"192.0.2.20", 443};
    capture.add(0, watched.syn());
    capture.add(0.1, watched.client(0, Bytes(300, 'h')));
    capture.add(1, held.syn());
    capture.add(1.1, held.client(0, Bytes(20, 'p')));
    capture.add(2, capture.builder.udp({"10.0.0.2", 50100}, game, Bytes(30, 'u')));
    capture.add(2.1, capture.builder.udp({"10.0.0.2", 50100}, game, Bytes(40, 'u')));
    capture.add(3, holed.syn());
    capture.add(3.1, holed.client(0, Bytes(10, 'g')));
    capture.add(3.2, holed.server(0, Bytes(1000, 'r')));
    capture.add(3.3, holed.server(2000, Bytes(1000, 'r')));  // 1000..2000 never comes
    capture.add(4, capture.builder.udp({"10.0.0.2", 50101}, game, Bytes(5, 'l')));

    CaptureReplayHost host;
    RecordingProvider provider(host);
    provider.onNewFlow = [&](const FilterFlowRef&) {
        // The fifth flow is the second datagram flow, and the stop comes during its new-flow
        // verdict.
        if (provider.flows().size() == 5) host.requestStop();
        return NewFlowVerdict::filterData(true, 4096, true, 4096);
    };
    // number is the flow's position in flows(). The watched connection (0) passes its 300 bytes
    // but keeps peeking, and the connection at 3 is allowed. The rest keep asking for one byte
    // past what they have; for example, the first 30-byte datagram gives a limit of 31.
    provider.onOutbound = [&](const FilterFlowRef& flow, int64_t offset, std::span<const uint8_t> bytes) {
        const auto flows = provider.flows();
        const auto number = std::find(flows.begin(), flows.end(), flow) - flows.begin();
        if (number == 0) return DataVerdict::passPeek(bytes.size(), 100);  // awaits the answer
        if (number == 3) return DataVerdict::allow().reporting();
        // Wants more, which never comes.
        return DataVerdict::passPeek(0, static_cast<uint64_t>(offset) + bytes.size() + 1);
    };
    provider.onOutboundComplete = [](const FilterFlowRef&) { return DataVerdict::allow().reporting(); };
    host.replay(capture.write(), provider);

    ASSERT_EQ(provider.flows().size(), 5u);
    // Told their end: the watched connection and both datagram flows, whose bytes went on. The
    // held connection at 1 passed nothing, and the one at 3 was already decided.
    EXPECT_EQ(toldTheirEnd(provider), (std::vector<size_t>{0, 2, 4}));
    // The watched connection, the datagram flow, the connection past its hole and the datagram
    // flow made by the datagram during whose verdict the stop came, in the order they began.
    EXPECT_EQ(closedCounts(provider),
              (std::vector<std::pair<uint64_t, uint64_t>>{{0, 300}, {0, 70}, {3000, 10}, {0, 5}}));
    EXPECT_EQ(host.summary().counts.passed, 5u);
}

// A connection whose outbound bytes the filter lets pass unseen before it decided the flow, asking
// to hear their end, is told of it at its own end (the app's FIN) and at a stop, as a direction
// still looked at is, and is reported with every byte it moved; one that did not ask hears nothing.
TEST(CaptureReplayHostTests, AConnectionLetPassUnseenIsToldItsEndWhenItsFilterAsked) {
    Capture capture;
    const TCPConversation finished(capture.builder, client, server);
    const TCPConversation cutByTheStop(capture.builder, {"10.0.0.2", 50001}, server);
    const TCPConversation unheard(capture.builder, {"10.0.0.2", 50002}, server);
    for (const TCPConversation* tcp : {&finished, &cutByTheStop, &unheard}) {
        capture.add(0, tcp->syn());
        capture.add(0.1, tcp->client(0, Bytes(100, 'h')));
        capture.add(0.2, tcp->client(100, Bytes(5000, 'e')));
    }
    capture.add(1, finished.clientFin(5100));
    capture.add(1, unheard.clientFin(5100));
    capture.add(2, capture.builder.udp({"10.0.0.2", 50100}, {"192.0.2.20", 443}, Bytes(5, 'l')));

    CaptureReplayHost host;
    RecordingProvider provider(host);
    provider.onNewFlow = [&](const FilterFlowRef&) {
        // The fourth flow is the datagram flow. The stop comes during its verdict, which cuts the
        // second connection before it has a FIN.
        if (provider.flows().size() == 4) host.requestStop();
        return NewFlowVerdict::filterData(true, 4096, true, 4096);
    };
    // Every verdict passes all the bytes shown and peeks no further, so after the first 100 bytes
    // the next 5000 go on unseen. Every flow except the one at index 2 also asks to hear the end.
    provider.onOutbound = [&](const FilterFlowRef& flow, int64_t, std::span<const uint8_t> bytes) {
        const auto flows = provider.flows();
        const DataVerdict unseen = DataVerdict::passPeek(bytes.size(), 0);
        return std::find(flows.begin(), flows.end(), flow) - flows.begin() == 2 ? unseen : unseen.hearingTheEnd();
    };
    provider.onOutboundComplete = [](const FilterFlowRef&) { return DataVerdict::allow().reporting(); };
    host.replay(capture.write(), provider);

    ASSERT_EQ(provider.flows().size(), 4u);
    // Flow 0 heard its FIN, flows 1 and 3 heard the stop, and flow 2 never asked.
    EXPECT_EQ(toldTheirEnd(provider), (std::vector<size_t>{0, 1, 3}));
    // The finished connection and the one the stop cut, with the bytes that passed unseen, and the
    // datagram flow of the stop.
    EXPECT_EQ(closedCounts(provider), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 5100}, {0, 5100}, {0, 5}}));
}

// A capture that comes through a pipe whose writer keeps it open: the replay waits for more, and a
// stop request from another thread ends that wait, with every flow counted once.
TEST(CaptureReplayHostTests, AStopRequestEndsAReplayWaitingOnAnOpenPipe) {
    Capture capture;
    const TCPConversation passed(capture.builder, client, server);
    const TCPConversation dropped(capture.builder, {"10.0.0.2", 50001}, server);
    capture.add(0, passed.syn());
    capture.add(1, dropped.syn());
    capture.add(2, passed.clientFin(0));
    capture.add(3, capture.builder.udp({"10.0.0.2", 50002}, {"192.0.2.20", 443}, Bytes(20, 'q')));
    // The capture is written as a file first and read back as bytes to feed the pipe.
    const Bytes bytes = readFile(capture.write());

    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    // All bytes go into the pipe before anything reads, so the capture must fit in the pipe's
    // buffer or this write would block. The write end stays open, so the reader never sees end of
    // file.
    ASSERT_EQ(::write(pipe[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    CaptureReplayHost host;
    RecordingProvider provider(host);
    std::atomic<bool> lastFlowSeen = false;
    provider.onNewFlow = [&](const FilterFlowRef&) {
        const size_t number = provider.flows().size();
        if (number == 3) lastFlowSeen = true;
        // The second connection is dropped, and the first connection and the datagram flow are
        // allowed. Seeing the third flow releases the stopper.
        return number == 2 ? NewFlowVerdict::drop() : NewFlowVerdict::allow();
    };
    std::thread stopper([&] {
        // After the last packet the replay waits for the pipe's next bytes, which never come.
        while (!lastFlowSeen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The extra 100 ms lets the replay pass the last packet and start waiting before the stop
        // arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        host.requestStop();
    });
    // /dev/fd/N opens the pipe's read end by its descriptor, so replay reads it like a file.
    host.replay("/dev/fd/" + std::to_string(pipe[0]), provider);
    stopper.join();
    ::close(pipe[1]);
    ::close(pipe[0]);

    EXPECT_EQ(provider.stopReason(), ProviderStopReason::userInitiated);
    const auto& counts = host.summary().counts;
    EXPECT_EQ(counts.tcpFlows, 2u);
    EXPECT_EQ(counts.udpFlows, 1u);
    EXPECT_EQ(counts.passed, 2u) << "the closed connection and the open datagram flow";
    EXPECT_EQ(counts.dropped, 1u);
    // A stop during the wait is not a read error. The dereference in the message runs only when
    // the check fails, to print the error.
    EXPECT_FALSE(counts.readError) << *counts.readError;
}

TEST(CaptureReplayHostTests, TheSummaryListsWhatTheHostCountedAndTheFilterReported) {
    // The argument matches how many names each reader lists before "and N more": 2 here and 3
    // below.
    ReplaySummary summary(2);
    summary.counts.packets = 120;
    summary.counts.skipped[static_cast<size_t>(PacketDecoder::Skip::otherProtocol)] = 3;
    summary.counts.skipped[static_cast<size_t>(PacketDecoder::Skip::truncated)] = 1;
    summary.counts.tcpFlows = 7;
    summary.counts.udpFlows = 4;
    summary.counts.passed = 9;
    summary.counts.dropped = 2;
    // Decisions group by verdict and reason, and the text lists them in byte order, with uppercase
    // BLOCK before allow.
    summary.flowDecided("allow", "defaultAllow");
    summary.flowDecided("BLOCK", "blocklist");
    summary.flowDecided("allow", "defaultAllow");
    // The names c, a, b, a hold a repeat that counts once, so tls has 3, listed as a.example and
    // b.example with 1 more.
    for (const char* name : {"c.example", "a.example", "b.example", "a.example"})
        summary.nameLearnt("tls", name);
    summary.nameLearnt("dns", "www.example.com");
    summary.listHit("pomvel-light");
    std::ostringstream text;
    summary.write(text);
    // The flows line shows 11, which is TCP 7 plus UDP 4. Skipped counts are indexed by the Skip
    // value cast to size_t, and each is named in the text.
    EXPECT_EQ(text.str(),
              "packets: 120 (skipped: 3 neither TCP nor UDP, 1 truncated)\n"
              "flows: 11 (TCP 7, UDP 4): 9 passed, 2 dropped\n"
              "decisions:\n"
              "  BLOCK blocklist: 1\n"
              "  allow defaultAllow: 2\n"
              "names learnt:\n"
              "  dns: 1 (www.example.com)\n"
              "  tls: 3 (a.example, b.example, and 1 more)\n"
              "lists hit:\n"
              "  pomvel-light: 1\n");

    // Many names, each learnt twice and in falling order: all are counted, the first listed.
    ReplaySummary many(3);
    for (int round = 0; round < 2; ++round) {
        // The names run from host1999 down to host1000, twice over. That makes 1000 distinct
        // names, and the three listed are the lowest in sort order, not the first learnt.
        for (int i = 999; i >= 0; --i) many.nameLearnt("dns", "host" + std::to_string(1000 + i) + ".example");
    }
    const auto names = many.names();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names.begin()->second,
              (ReplaySummary::LearntNames{1000, {"host1000.example", "host1001.example", "host1002.example"}}));
}

}  // namespace
}  // namespace tovrin
