#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "TovrinPlatform/live/LiveRedirectHost.h"
#include "TovrinPlatform/log/Logger.h"
#include "TovrinPlatform/testing/CapturingLogSink.h"
#include "TovrinPlatform/testing/CapturingTrafficRedirect.h"
#include "TovrinPlatform/testing/FakeConnectionOrigin.h"
#include "TovrinPlatform/testing/ManualClock.h"
#include "TovrinPlatform/testing/ManualDatagramSource.h"
#include "tests/platform/provider/RecordingProvider.h"
#include "tests/support/Eventually.h"
#include "tests/support/LoopbackSockets.h"

namespace tovrin {
namespace {

using test::RecordingProvider;
using Kind = RecordingProvider::Call::Kind;
using Bytes = std::vector<uint8_t>;

Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}
std::string textOf(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}
NetworkEndpoint loopback(uint16_t port) {
    return test::SocketAddress::loopback(AF_INET, port).endpoint();
}

using test::eventually;

// The host over a loopback server that clients reach by connecting to the host's listener, as a
// redirect would send them; the fake origin names the server as their original destination.
class LiveRedirectHostTest : public ::testing::Test {
  protected:
    LiveRedirectHostTest() {
        origin.setDestination(loopback(test::localAddress(server.get()).port()));
        options.pauseLimit = 10;
        options.statisticsInterval = 10;
        options.udpIdleTimeout = 60;
        options.firstBytesWait = 1;
    }
    ~LiveRedirectHostTest() override {
        if (host) host->stop();
    }

    RecordingProvider& make() {
        host = std::make_unique<LiveRedirectHost>(
            options, LiveRedirectHost::Kernel{redirect, origin, datagrams}, logger, clock);
        provider = std::make_unique<RecordingProvider>(*host);
        return *provider;
    }
    void start() {
        if (!provider) make();
        ASSERT_EQ(host->start(*provider), std::nullopt);
    }
    FileDescriptor connect() { return test::connectedSocket(AF_INET, host->listenerPort()); }
    // A connection from a socket that the origin says `owner` owns.
    FileDescriptor connectAs(const AuditToken::Bytes& owner) {
        FileDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const auto any = test::SocketAddress::loopback(AF_INET, 0);
        if (!socket || ::bind(socket.get(), any.get(), any.length) != 0) return {};
        origin.setOwner(test::localAddress(socket.get()).port(), owner);
        const auto listener = test::SocketAddress::loopback(AF_INET, host->listenerPort());
        if (::connect(socket.get(), listener.get(), listener.length) != 0) return {};
        return socket;
    }
    size_t count(Kind kind) const {
        size_t total = 0;
        for (const auto& call : provider->calls()) total += call.kind == kind;
        return total;
    }
    // What the filter was shown of one direction: each call's offset and bytes, in order.
    using Shown = std::vector<std::pair<int64_t, std::string>>;
    Shown shown(Kind kind) const {
        Shown result;
        for (const auto& call : callsOf(kind)) result.emplace_back(call.offset, textOf(call.bytes));
        return result;
    }
    std::vector<RecordingProvider::Call> callsOf(Kind kind) const {
        std::vector<RecordingProvider::Call> selected;
        for (auto& call : provider->calls()) {
            if (call.kind == kind) selected.push_back(call);
        }
        return selected;
    }
    // A connection the filter allows with reports, whose app sent "hello", and its server's side
    // once the bytes arrived there.
    struct Relayed {
        FileDescriptor client;
        FileDescriptor upstream;
    };
    Relayed openAllowedConnection() {
        RecordingProvider& recording = make();
        recording.onNewFlow = [](const FilterFlowRef&) { return NewFlowVerdict::allow().reporting(); };
        start();
        Relayed relayed{connect(), {}};
        EXPECT_TRUE(test::sendAll(relayed.client.get(), "hello"));
        relayed.upstream = test::acceptWithin(server.get());
        if (relayed.upstream) {
            EXPECT_EQ(test::receive(relayed.upstream.get(), 5).bytes, "hello");
        }
        return relayed;
    }
    FilterReport lastReport() const { return callsOf(Kind::report).back().report; }
    // Bytes sent on one socket arrive whole on the other.
    static void expectRelayed(int from, int to, std::string_view bytes) {
        ASSERT_TRUE(test::sendAll(from, bytes));
        EXPECT_EQ(test::receive(to, bytes.size()).bytes, bytes);
    }
    // The app end of a UDP flow, from `port`, and the QUIC server it sends to.
    static NetworkEndpoint appEnd(uint16_t port) { return {NetworkEndpoint::IPv4{10, 0, 0, 2}, port}; }
    static NetworkEndpoint quicServer() { return {NetworkEndpoint::IPv4{192, 0, 2, 7}, 443}; }
    // Delivers a first datagram from `port` to the QUIC server and waits for the host to follow
    // its flow (handing it to the filter: true) or to drop it without the filter (false).
    bool firstDatagramFollowed(uint16_t port) {
        const size_t flows = count(Kind::newFlow), drops = redirect.droppedFlows().size();
        EXPECT_TRUE(datagrams.deliver({appEnd(port), quicServer(), true, bytesOf("initial")}));
        EXPECT_TRUE(eventually(
            [&] { return count(Kind::newFlow) > flows || redirect.droppedFlows().size() > drops; }));
        if (redirect.droppedFlows().size() > drops) {
            EXPECT_EQ(redirect.droppedFlows().back().local, appEnd(port));
            return false;
        }
        EXPECT_EQ(provider->flows().back()->remoteEndpoint, quicServer());
        return true;
    }
    bool noConnectionWaits() const { return !test::isReadable(server.get()); }
    void tick(double seconds) {
        clock.advance(seconds);
        host->wake();
    }

    CapturingLogSink sink;
    Logger logger{"Tovrin.filter", "lifecycle", sink};
    ManualClock clock;
    CapturingTrafficRedirect redirect;
    FakeConnectionOrigin origin;
    ManualDatagramSource datagrams;
    FileDescriptor server = test::boundSocket(AF_INET, SOCK_STREAM);
    LiveRedirectOptions options;
    std::unique_ptr<LiveRedirectHost> host;
    std::unique_ptr<RecordingProvider> provider;
};

TEST_F(LiveRedirectHostTest, EnforcesEachVerdictOnARealConnection) {
    struct Case {
        const char* name;
        NewFlowVerdict newFlow;
        DataVerdict outbound;
        bool passes;
        Shown shownOutbound;
    };
    const std::vector<Case> cases = {
        {"allow", NewFlowVerdict::allow().reporting(), DataVerdict::allow(), true, {}},
        {"drop", NewFlowVerdict::drop(), DataVerdict::allow(), false, {}},
        {"peek then allow",
         NewFlowVerdict::peekOutbound(4096),
         DataVerdict::allow().reporting(),
         true,
         {{0, "hello"}}},
        {"peek then drop", NewFlowVerdict::peekOutbound(4096), DataVerdict::drop(), false, {{0, "hello"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingProvider& recording = make();
        recording.onNewFlow = [&](const FilterFlowRef&) { return c.newFlow; };
        recording.onOutbound = [&](const FilterFlowRef&, int64_t, std::span<const uint8_t>) {
            return c.outbound;
        };
        start();
        FileDescriptor client = connect();
        ASSERT_TRUE(client);
        // A connection dropped on sight may be reset before the app's first bytes go out.
        const bool sent = test::sendAll(client.get(), "hello");
        const int sendError = errno;
        if (!std::holds_alternative<NewFlowVerdict::Drop>(c.newFlow.action)) {
            ASSERT_TRUE(sent);
        }
        if (c.passes) {
            FileDescriptor upstream = test::acceptWithin(server.get());
            ASSERT_TRUE(upstream);
            EXPECT_EQ(test::receive(upstream.get(), 5).bytes, "hello");
            expectRelayed(upstream.get(), client.get(), "world!");
            ::shutdown(client.get(), SHUT_WR);
            EXPECT_TRUE(test::receiveAll(upstream.get()).ended);
            upstream.reset();
            EXPECT_TRUE(test::receiveAll(client.get()).ended);
            ASSERT_TRUE(eventually([&] { return count(Kind::report) == 1; }));
            const FilterReport report = callsOf(Kind::report).front().report;
            EXPECT_EQ(report.event, FilterReport::Event::flowClosed);
            EXPECT_EQ(report.bytesOutboundCount, 5u);
            EXPECT_EQ(report.bytesInboundCount, 6u);
        } else {
            if (sent) {
                EXPECT_TRUE(test::receiveAll(client.get()).reset);
            } else {
                EXPECT_TRUE(sendError == ECONNRESET || sendError == EPIPE) << std::strerror(sendError);
            }
            // Dropped before the server was connected: it never hears of the connection.
            EXPECT_TRUE(noConnectionWaits());
            EXPECT_EQ(count(Kind::report), 0u);
        }
        EXPECT_EQ(shown(Kind::outbound), c.shownOutbound);
        host->stop();
        host.reset();
        provider.reset();
    }
}

TEST_F(LiveRedirectHostTest, ShowsOutboundBytesUpToEachWindowAndSendsOnlyWhatPassed) {
    RecordingProvider& recording = make();
    // The first look lets three bytes go on and asks for the next four; the second allows the rest.
    recording.onOutbound = [](const FilterFlowRef&, int64_t offset, std::span<const uint8_t>) {
        return offset == 0 ? DataVerdict::passPeek(3, 4) : DataVerdict::allow();
    };
    start();
    FileDescriptor client = connect();
    ASSERT_TRUE(test::sendAll(client.get(), "hello"));
    FileDescriptor upstream = test::acceptWithin(server.get());
    ASSERT_TRUE(upstream);
    EXPECT_EQ(test::receive(upstream.get(), 3).bytes, "hel");
    ASSERT_TRUE(test::sendAll(client.get(), "XYZ"));
    EXPECT_EQ(test::receive(upstream.get(), 5).bytes, "loXYZ");

    // The window ends at 3 + 4: of what came next the filter sees only the first two bytes.
    EXPECT_EQ(shown(Kind::outbound), (Shown{{0, "hello"}, {5, "XY"}}));
}

TEST_F(LiveRedirectHostTest, AFilterThatNeedsMoreIsShownTheNextBytesAtTheirOffsets) {
    RecordingProvider& recording = make();
    size_t seen = 0;
    recording.onOutbound = [&seen](const FilterFlowRef&, int64_t, std::span<const uint8_t> bytes) {
        seen += bytes.size();
        return seen < 10 ? DataVerdict::passPeek(0, seen + 1) : DataVerdict::allow();
    };
    start();
    FileDescriptor client = connect();
    ASSERT_TRUE(test::sendAll(client.get(), "01234"));
    ASSERT_TRUE(eventually([&] { return count(Kind::outbound) == 1; }));
    EXPECT_TRUE(noConnectionWaits());  // nothing passed yet: the server is not connected
    ASSERT_TRUE(test::sendAll(client.get(), "56789"));
    FileDescriptor upstream = test::acceptWithin(server.get());
    ASSERT_TRUE(upstream);
    EXPECT_EQ(test::receive(upstream.get(), 10).bytes, "0123456789");

    std::string joined;
    int64_t expected = 0;
    for (const auto& call : callsOf(Kind::outbound)) {
        EXPECT_EQ(call.offset, expected);
        expected += static_cast<int64_t>(call.bytes.size());
        joined += textOf(call.bytes);
    }
    EXPECT_EQ(joined, "0123456789");
}

TEST_F(LiveRedirectHostTest, ServersThatSpeakFirstAreConnectedAfterAShortWait) {
    start();
    FileDescriptor client = connect();
    ASSERT_TRUE(eventually([&] { return count(Kind::newFlow) == 1; }));
    tick(options.firstBytesWait);
    FileDescriptor upstream = test::acceptWithin(server.get());
    ASSERT_TRUE(upstream);
    expectRelayed(upstream.get(), client.get(), "220 ready\r\n");
    expectRelayed(client.get(), upstream.get(), "EHLO x\r\n");
    EXPECT_EQ(shown(Kind::outbound), (Shown{{0, "EHLO x\r\n"}}));
}

TEST_F(LiveRedirectHostTest, InboundBytesAreShownOnceTheServerIsConnected) {
    RecordingProvider& recording = make();
    recording.onNewFlow = [](const FilterFlowRef&) { return NewFlowVerdict::peekInbound(4096); };
    start();
    FileDescriptor client = connect();
    FileDescriptor upstream = test::acceptWithin(server.get());
    ASSERT_TRUE(upstream);
    expectRelayed(upstream.get(), client.get(), "banner");
    expectRelayed(upstream.get(), client.get(), "more");
    EXPECT_EQ(shown(Kind::inbound), (Shown{{0, "banner"}, {6, "more"}}));
}

TEST_F(LiveRedirectHostTest, APausedConnectionWaitsForItsResumeOrIsResetAtTheLimit) {
    RecordingProvider& recording = make();
    recording.onNewFlow = [](const FilterFlowRef&) { return NewFlowVerdict::pause(); };
    start();

    FileDescriptor resumed = connect();
    ASSERT_TRUE(test::sendAll(resumed.get(), "hello"));
    ASSERT_TRUE(eventually([&] { return count(Kind::newFlow) == 1; }));
    host->resumeFlow(recording.flows()[0], NewFlowVerdict::allow());
    host->resumeFlow(recording.flows()[0], NewFlowVerdict::drop());  // not paused any more: ignored
    FileDescriptor upstream = test::acceptWithin(server.get());
    ASSERT_TRUE(upstream);
    EXPECT_EQ(test::receive(upstream.get(), 5).bytes, "hello");

    FileDescriptor forgotten = connect();
    ASSERT_TRUE(eventually([&] { return count(Kind::newFlow) == 2; }));
    tick(options.pauseLimit);
    EXPECT_TRUE(test::receiveAll(forgotten.get()).reset);
    expectRelayed(upstream.get(), resumed.get(), "still open");
}

TEST_F(LiveRedirectHostTest, FlowsNameTheOriginalDestinationAndTheOwnersToken) {
    start();
    // The client binds first, so that its port is known before it connects.
    FileDescriptor client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(client.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    const AuditToken::Bytes token = AuditToken::make(1000, 4242, 77);
    origin.setOwner(test::localAddress(client.get()).port(), token);
    sockaddr_in listener = any;
    listener.sin_port = htons(host->listenerPort());
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&listener), sizeof listener), 0);

    ASSERT_TRUE(eventually([&] { return count(Kind::newFlow) == 1; }));
    const FilterFlowRef flow = provider->flows()[0];
    EXPECT_TRUE(flow->isSocketFlow);
    EXPECT_EQ(flow->socketProtocol, FilterFlow::tcp);
    EXPECT_EQ(flow->remoteEndpoint, loopback(test::localAddress(server.get()).port()));
    EXPECT_EQ(flow->remoteHostname, std::nullopt);
    const std::vector<uint8_t> expected(token.begin(), token.end());
    EXPECT_EQ(flow->sourceAppAuditToken, expected);
    EXPECT_EQ(flow->sourceProcessAuditToken, expected);
}

TEST_F(LiveRedirectHostTest, AConnectionThatWasNotRedirectedIsRefused) {
    start();
    origin.setDestination(loopback(host->listenerPort()));
    FileDescriptor client = connect();
    EXPECT_TRUE(test::receiveAll(client.get()).reset);
    EXPECT_EQ(count(Kind::newFlow), 0u);
}

TEST_F(LiveRedirectHostTest, SplicesLargeTransfersIntactBothWaysAndCountsThem) {
    RecordingProvider& recording = make();
    recording.onNewFlow = [](const FilterFlowRef&) { return NewFlowVerdict::allow().reporting(); };
    start();
    std::mt19937 random(7);
    std::string up(3 * 1024 * 1024 + 17, '\0');
    std::string down(5 * 1024 * 1024 + 3, '\0');
    for (char& byte : up) byte = static_cast<char>(random());
    for (char& byte : down) byte = static_cast<char>(random());

    FileDescriptor client = connect();
    std::string serverGot;
    std::thread serverSide([&] {
        FileDescriptor upstream = test::acceptWithin(server.get());
        if (!upstream) return;
        std::thread writer([&] { test::sendAll(upstream.get(), down); });
        serverGot = test::receiveAll(upstream.get()).bytes;
        writer.join();
    });
    std::thread clientWriter([&] {
        test::sendAll(client.get(), up);
        ::shutdown(client.get(), SHUT_WR);
    });
    const test::Received clientGot = test::receive(client.get(), down.size());
    clientWriter.join();
    serverSide.join();
    EXPECT_TRUE(serverGot == up);
    EXPECT_TRUE(clientGot.bytes == down);
    client.reset();

    ASSERT_TRUE(eventually([&] { return count(Kind::report) >= 1; }));
    const FilterReport report = lastReport();
    EXPECT_EQ(report.event, FilterReport::Event::flowClosed);
    EXPECT_EQ(report.bytesOutboundCount, up.size());
    EXPECT_EQ(report.bytesInboundCount, down.size());
}

TEST_F(LiveRedirectHostTest, AServerThatResetsOrRefusesResetsTheApp) {
    auto [client, upstream] = openAllowedConnection();
    ASSERT_TRUE(upstream);
    const linger abort{1, 0};
    ::setsockopt(upstream.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    upstream.reset();
    EXPECT_TRUE(test::receiveAll(client.get()).reset);
    ASSERT_TRUE(eventually([&] { return count(Kind::report) == 1; }));
    EXPECT_EQ(lastReport().event, FilterReport::Event::flowClosed);
    EXPECT_EQ(lastReport().bytesOutboundCount, 5u);

    server.reset();  // nothing listens at the destination any more
    FileDescriptor refused = connect();
    EXPECT_TRUE(test::receiveAll(refused.get()).reset);
}

// A server that refuses: its app's connection, which the listener accepted, is reset only once the
// redirect holds the refusal for the app's user, so that the app's next connection meets it at
// once; a connect of that user's that succeeds later forgets it. A connection whose socket was not
// found leaves nothing behind, since it is no user's.
TEST_F(LiveRedirectHostTest, ARefusedConnectIsRememberedForItsUserBeforeItsAppIsReset) {
    RecordingProvider& recording = make();
    recording.onNewFlow = [](const FilterFlowRef&) { return NewFlowVerdict::allow(); };
    start();
    const NetworkEndpoint destination = loopback(test::localAddress(server.get()).port());
    server.reset();  // nothing listens at the destination
    const AuditToken::Bytes app = AuditToken::make(1000, 4242, 77);

    const FileDescriptor ownerless = connect();
    EXPECT_TRUE(test::receiveAll(ownerless.get()).reset);
    EXPECT_TRUE(redirect.failedDestinationChanges().empty());
    const FileDescriptor refused = connectAs(app);
    EXPECT_TRUE(test::receiveAll(refused.get()).reset);
    EXPECT_EQ(redirect.failedDestinationChanges(),
              (std::vector<FailedDestinationChange>{{1000, destination, std::nullopt, ConnectFailure::refused}}));

    server = test::boundSocket(AF_INET, SOCK_STREAM, destination.port);  // the server is back
    ASSERT_TRUE(server);
    const FileDescriptor later = connectAs(app);
    EXPECT_TRUE(test::acceptWithin(server.get()));
    ASSERT_TRUE(eventually([&] { return redirect.failedDestinationChanges().size() == 2; }));
    EXPECT_EQ(redirect.failedDestinationChanges().back(),
              (FailedDestinationChange{1000, destination, ConnectFailure::refused, std::nullopt}));
}

TEST_F(LiveRedirectHostTest, ReportsStatisticsAtTheLowRateWhileAFlowIsOpen) {
    const auto [client, upstream] = openAllowedConnection();
    ASSERT_TRUE(upstream);
    tick(options.statisticsInterval - 1);
    tick(1);
    ASSERT_TRUE(eventually([&] { return count(Kind::report) == 1; }));
    const FilterReport report = lastReport();
    EXPECT_EQ(report.event, FilterReport::Event::flowStatistics);
    EXPECT_EQ(report.bytesOutboundCount, 5u);
    EXPECT_EQ(report.bytesInboundCount, 0u);
}

// A stop resets every connection and ends every datagram flow, and the history keeps what they
// moved: each flow that asked for reports gets its last one, and a flow the filter still decided
// when some of its bytes had gone on (a connection whose first bytes passed while its server's
// answer is awaited, datagrams that are no QUIC) hears that its outbound side ended, as at its own
// end, so it is decided and recorded. A connection whose bytes were all held moved nothing.
TEST_F(LiveRedirectHostTest, AStopDecidesAndReportsTheFlowsItEnds) {
    RecordingProvider& recording = make();
    recording.onNewFlow = [](const FilterFlowRef&) { return NewFlowVerdict::filterData(true, 4096, true, 4096); };
    recording.onOutbound = [](const FilterFlowRef&, int64_t offset, std::span<const uint8_t> bytes) {
        const std::string text = textOf(Bytes(bytes.begin(), bytes.end()));
        if (text == "allowed" || text == "decided") return DataVerdict::allow().reporting();
        if (text == "watched") return DataVerdict::passPeek(bytes.size(), 100);
        // Wants more, which never comes.
        return DataVerdict::passPeek(0, static_cast<uint64_t>(offset) + bytes.size() + 1);
    };
    recording.onOutboundComplete = [](const FilterFlowRef&) { return DataVerdict::allow().reporting(); };
    start();
    std::vector<FileDescriptor> clients, upstreams;
    for (const std::string_view first : {"allowed", "watched", "held"}) {
        clients.push_back(connect());
        ASSERT_TRUE(test::sendAll(clients.back().get(), first));
        ASSERT_TRUE(eventually([&] { return count(Kind::outbound) == clients.size(); }));
        if (first == "held") continue;
        upstreams.push_back(test::acceptWithin(server.get()));
        ASSERT_TRUE(upstreams.back());
        EXPECT_EQ(test::receive(upstreams.back().get(), first.size()).bytes, first);
    }
    expectRelayed(upstreams[0].get(), clients[0].get(), "answer");
    ASSERT_TRUE(datagrams.deliver({appEnd(50000), quicServer(), true, bytesOf("decided")}));
    ASSERT_TRUE(datagrams.deliver({appEnd(50001), quicServer(), true, bytesOf("no quic")}));
    ASSERT_TRUE(datagrams.deliver({appEnd(50001), quicServer(), true, bytesOf("still none")}));
    ASSERT_TRUE(eventually([&] { return count(Kind::outbound) == 6; }));
    host->stop();

    std::map<std::string, std::pair<uint64_t, uint64_t>> closed;  // by first bytes: (in, out)
    std::set<std::string> told;
    for (const FilterFlowRef& flow : recording.flows()) {
        const std::string first = textOf(recording.callsOf(flow, Kind::outbound).at(0).bytes);
        for (const auto& call : recording.callsOf(flow)) {
            if (call.kind == Kind::outboundComplete) told.insert(first);
            if (call.kind == Kind::report && call.report.event == FilterReport::Event::flowClosed)
                closed[first] = {call.report.bytesInboundCount, call.report.bytesOutboundCount};
        }
    }
    EXPECT_EQ(told, (std::set<std::string>{"watched", "no quic"}));
    using Counts = std::pair<uint64_t, uint64_t>;
    EXPECT_EQ(closed, (std::map<std::string, Counts>{
                          {"allowed", {6, 7}}, {"watched", {0, 7}}, {"decided", {0, 7}}, {"no quic", {0, 17}}}));
    for (FileDescriptor& client : clients) EXPECT_TRUE(test::receiveAll(client.get()).reset);
}

// A connection whose app's bytes the filter lets pass unseen before it decided the flow, asking to
// hear their end, is told of it when the app ends its side and when a stop resets it, as a side
// still looked at is, and is reported with every byte it moved; one that did not ask hears nothing.
// A datagram flow that asked is told at the stop too.
TEST_F(LiveRedirectHostTest, AConnectionLetPassUnseenIsToldItsEndWhenItsFilterAsked) {
    RecordingProvider& recording = make();
    recording.onNewFlow = [](const FilterFlowRef&) { return NewFlowVerdict::filterData(true, 4096, true, 4096); };
    recording.onOutbound = [](const FilterFlowRef&, int64_t, std::span<const uint8_t> bytes) {
        const DataVerdict unseen = DataVerdict::passPeek(bytes.size(), 0);
        return textOf(Bytes(bytes.begin(), bytes.end())) == "unheard" ? unseen : unseen.hearingTheEnd();
    };
    recording.onOutboundComplete = [](const FilterFlowRef&) { return DataVerdict::allow().reporting(); };
    start();
    const std::string more(5000, 'e');
    std::vector<FileDescriptor> clients, upstreams;
    for (const std::string_view first : {"finished", "cut", "unheard"}) {
        clients.push_back(connect());
        ASSERT_TRUE(test::sendAll(clients.back().get(), first));
        upstreams.push_back(test::acceptWithin(server.get()));
        ASSERT_TRUE(upstreams.back());
        EXPECT_EQ(test::receive(upstreams.back().get(), first.size()).bytes, first);
        expectRelayed(clients.back().get(), upstreams.back().get(), more);
    }
    // Both ends reach the servers; only the first is told.
    for (const size_t ending : {0, 2}) {
        ::shutdown(clients[ending].get(), SHUT_WR);
        EXPECT_TRUE(test::receiveAll(upstreams[ending].get()).ended);
    }
    ASSERT_TRUE(eventually([&] { return count(Kind::outboundComplete) == 1; }));
    ASSERT_TRUE(datagrams.deliver({appEnd(50000), quicServer(), true, bytesOf("datagram")}));
    ASSERT_TRUE(eventually([&] { return count(Kind::outbound) == 4; }));
    host->stop();

    std::map<std::string, uint64_t> told;  // by first bytes: the outbound bytes of its closing report
    for (const FilterFlowRef& flow : recording.flows()) {
        const std::string first = textOf(recording.callsOf(flow, Kind::outbound).at(0).bytes);
        if (recording.callsOf(flow, Kind::outboundComplete).empty()) continue;
        told[first] = 0;
        for (const auto& call : recording.callsOf(flow, Kind::report)) {
            if (call.report.event == FilterReport::Event::flowClosed) told[first] = call.report.bytesOutboundCount;
        }
    }
    EXPECT_EQ(told, (std::map<std::string, uint64_t>{
                        {"finished", 8 + more.size()}, {"cut", 3 + more.size()}, {"datagram", 8}}));
}

TEST_F(LiveRedirectHostTest, InstallsTheRedirectOnlyWhileTheFilterRuns) {
    start();
    const uint16_t port = host->listenerPort();
    EXPECT_NE(port, 0);
    EXPECT_EQ(redirect.installedPort(), port);
    EXPECT_TRUE(datagrams.isOpen());
    host->stop();
    EXPECT_EQ(redirect.installedPort(), std::nullopt);
    EXPECT_EQ(redirect.removals(), 1);
    EXPECT_FALSE(datagrams.isOpen());
    EXPECT_EQ(provider->stopReason(), ProviderStopReason::userInitiated);
    EXPECT_FALSE(test::connectedSocket(AF_INET, port));  // the listener is gone too
}

TEST_F(LiveRedirectHostTest, AFailedStartLeavesNoRedirectAndNoListener) {
    {
        SCOPED_TRACE("the redirect cannot be installed");
        redirect.failInstallation();
        RecordingProvider& recording = make();
        const std::optional<ProviderError> error = host->start(recording);
        ASSERT_TRUE(error);
        EXPECT_EQ(recording.stopReason(), ProviderStopReason::userInitiated);
        EXPECT_FALSE(test::connectedSocket(AF_INET, host->listenerPort()));
        EXPECT_EQ(redirect.installedPort(), std::nullopt);
    }
    {
        SCOPED_TRACE("the filter does not start");
        CapturingTrafficRedirect working;
        host = std::make_unique<LiveRedirectHost>(
            options, LiveRedirectHost::Kernel{working, origin, datagrams}, logger, clock);
        RecordingProvider recording(*host);
        recording.startError = ProviderError{"no settings"};
        const std::optional<ProviderError> error = host->start(recording);
        ASSERT_TRUE(error);
        EXPECT_NE(error->description.find("no settings"), std::string::npos);
        EXPECT_EQ(working.installations(), 0);
        EXPECT_FALSE(datagrams.isOpen());
        host.reset();
    }
}

// Log lines of the host that contain `text`.
size_t linesWith(const CapturingLogSink& sink, std::string_view text) {
    size_t found = 0;
    for (const auto& entry : sink.entries()) found += entry.message.find(text) != std::string::npos;
    return found;
}

// While the resolver is known, every answer is read through the resolver's own flow from its server
// (app and sender the resolver), decided once and kept while the filter reads: the second answer is
// shown there at once, at its offset. The lookups' own flows (one per answer: a lookup ends once
// decided) are decided by their app and are shown no answer.
TEST_F(LiveRedirectHostTest, DNSAnswersAreReadThroughTheResolversFlowFromTheirServer) {
    const AuditToken::Bytes resolver = AuditToken::make(101, 500, 9);
    options.resolverToken = std::vector<uint8_t>(resolver.begin(), resolver.end());
    RecordingProvider& recording = make();
    recording.onNewFlow = [](const FilterFlowRef&) { return NewFlowVerdict::peekInbound(4096).reporting(); };
    start();
    const NetworkEndpoint local{NetworkEndpoint::IPv4{10, 0, 0, 2}, 40000};
    const NetworkEndpoint dnsServer{NetworkEndpoint::IPv4{10, 0, 0, 1}, 53};
    const AuditToken::Bytes app = AuditToken::make(1000, 321, 5);
    origin.setOwner(local.port, app);
    ASSERT_TRUE(datagrams.deliver({local, dnsServer, false, bytesOf("first answer")}));
    ASSERT_TRUE(eventually([&] { return count(Kind::report) == 1; }));
    ASSERT_TRUE(datagrams.deliver({local, dnsServer, false, bytesOf("second")}));
    ASSERT_TRUE(eventually([&] { return count(Kind::report) == 2 && count(Kind::inbound) == 2; }));

    std::vector<FilterFlowRef> resolvers, lookups;
    for (const FilterFlowRef& flow : recording.flows()) {
        EXPECT_EQ(flow->socketProtocol, FilterFlow::udp);
        EXPECT_EQ(flow->remoteEndpoint, dnsServer);
        EXPECT_EQ(flow->sourceProcessAuditToken, options.resolverToken);
        (flow->sourceAppAuditToken == options.resolverToken ? resolvers : lookups).push_back(flow);
    }
    ASSERT_EQ(resolvers.size(), 1u);
    ASSERT_EQ(lookups.size(), 2u);
    for (const FilterFlowRef& lookup : lookups)
        EXPECT_EQ(lookup->sourceAppAuditToken, std::vector<uint8_t>(app.begin(), app.end()));
    EXPECT_NE(lookups[0]->identifier, lookups[1]->identifier);
    for (const auto& call : callsOf(Kind::inbound)) EXPECT_EQ(call.flow, resolvers[0]);
    EXPECT_EQ(shown(Kind::inbound), (Shown{{0, "first answer"}, {12, "second"}}));
    const auto reports = callsOf(Kind::report);
    for (size_t index = 0; index < 2; ++index) {
        EXPECT_EQ(reports[index].report.event, FilterReport::Event::flowClosed);
        EXPECT_EQ(reports[index].report.flow, lookups[index]);
        EXPECT_EQ(reports[index].report.bytesOutboundCount, 0u);
    }
    EXPECT_EQ(reports[0].report.bytesInboundCount, 12u);
    EXPECT_EQ(reports[1].report.bytesInboundCount, 6u);

    // A minute without answers ends the resolver's flow, reporting what it read.
    tick(options.udpIdleTimeout);
    ASSERT_TRUE(eventually([&] { return count(Kind::report) == 3; }));
    EXPECT_EQ(lastReport().flow, resolvers[0]);
    EXPECT_EQ(lastReport().bytesInboundCount, 18u);
}

// Any user can make the resolver look names up. Lookups far beyond an app's share of the UDP flows
// (and beyond the table) still have every answer read, the last one as much as the first, and
// none of them is dropped.
TEST_F(LiveRedirectHostTest, AFloodOfLookupsLeavesEveryLaterAnswerRead) {
    const AuditToken::Bytes resolver = AuditToken::make(101, 500, 9);
    options.resolverToken = std::vector<uint8_t>(resolver.begin(), resolver.end());
    options.datagramFlowsPerApp = 3;
    options.datagramFlowsPerUser = 4;
    options.datagramFlowLimit = 8;
    RecordingProvider& recording = make();
    recording.onNewFlow = [](const FilterFlowRef&) { return NewFlowVerdict::peekInbound(4096).reporting(); };
    start();
    const NetworkEndpoint dnsServer{NetworkEndpoint::IPv4{10, 0, 0, 1}, 53};
    auto from = [](uint16_t port) { return NetworkEndpoint{NetworkEndpoint::IPv4{10, 0, 0, 2}, port}; };
    constexpr uint16_t flood = 40;
    for (uint16_t lookup = 0; lookup < flood; ++lookup) {
        ASSERT_TRUE(datagrams.deliver({from(40000 + lookup), dnsServer, false, bytesOf("flood answer")}));
        ASSERT_TRUE(eventually([&] { return count(Kind::inbound) == lookup + 1u; }));
        // The answer is read at once through the resolver's flow, while its lookup's own flow
        // still waits for its app's identity; one lookup after another, as a busy machine's
        // lookups come, each has ended (and left its place in the table) before the next.
        ASSERT_TRUE(eventually([&] { return count(Kind::report) == lookup + 1u; }));
    }
    ASSERT_TRUE(datagrams.deliver({from(50000), dnsServer, false, bytesOf("later answer")}));
    ASSERT_TRUE(eventually([&] { return count(Kind::inbound) == flood + 1u; }));
    EXPECT_EQ(callsOf(Kind::inbound).back().bytes, bytesOf("later answer"));
    EXPECT_EQ(recording.flows().back()->remoteEndpoint, dnsServer);
    host->wake();
    EXPECT_TRUE(redirect.droppedFlows().empty());
    EXPECT_EQ(linesWith(sink, "share of UDP flows"), 0u);
    EXPECT_EQ(linesWith(sink, "table is full"), 0u);
}

// Without a known resolver a lookup's flow holds its answers while it is decided, however many
// datagrams the app sent on that socket before: only its other datagrams are counted against the
// flow's 16.
TEST_F(LiveRedirectHostTest, ALookupBeingDecidedHoldsEveryAnswerBeyondItsDatagramCount) {
    RecordingProvider& recording = make();
    recording.onNewFlow = [](const FilterFlowRef&) { return NewFlowVerdict::pause(); };
    recording.onOutbound = [](const FilterFlowRef&, int64_t, std::span<const uint8_t> bytes) {
        return DataVerdict::passPeek(bytes.size(), 4096);
    };
    start();
    const NetworkEndpoint local{NetworkEndpoint::IPv4{10, 0, 0, 2}, 40000};
    const NetworkEndpoint dnsServer{NetworkEndpoint::IPv4{10, 0, 0, 1}, 53};
    constexpr int lookups = 20;
    for (int index = 0; index < lookups; ++index) {
        ASSERT_TRUE(datagrams.deliver({local, dnsServer, true, bytesOf("query " + std::to_string(index))}));
        ASSERT_TRUE(datagrams.deliver({local, dnsServer, false, bytesOf("answer " + std::to_string(index))}));
    }
    ASSERT_TRUE(eventually([&] { return count(Kind::newFlow) == 1; }));
    host->resumeFlow(recording.flows()[0], NewFlowVerdict::filterData(true, 4096, true, 4096));
    ASSERT_TRUE(eventually([&] { return count(Kind::inbound) == lookups; }));
    EXPECT_EQ(callsOf(Kind::inbound).back().bytes, bytesOf("answer 19"));
    EXPECT_EQ(count(Kind::outbound), 16u);
}

// An answer the filter cannot be shown has reached its app unread: its lookup is dropped from then
// on, never left to bring more such answers, and the host says so once. Answers beyond what the
// resolver's flow holds while it is decided, and answers it held when it was not decided within the
// pause limit, are such answers.
TEST_F(LiveRedirectHostTest, AnAnswerThatCannotBeShownDropsItsLookup) {
    for (const bool pauseLimit : {false, true}) {
        SCOPED_TRACE(pauseLimit ? "not decided within the pause limit" : "beyond the bytes held");
        const AuditToken::Bytes resolver = AuditToken::make(101, 500, 9);
        options.resolverToken = std::vector<uint8_t>(resolver.begin(), resolver.end());
        options.heldAnswerBytesPerServer = 20;
        CapturingTrafficRedirect kernel;
        CapturingLogSink lines;
        Logger log{"Tovrin.filter", "lifecycle", lines};
        ManualDatagramSource source;
        LiveRedirectHost live(options, {kernel, origin, source}, log, clock);
        RecordingProvider recording(live);
        recording.onNewFlow = [&](const FilterFlowRef& flow) {
            return flow->sourceAppAuditToken == options.resolverToken ? NewFlowVerdict::pause()
                                                                      : NewFlowVerdict::allow();
        };
        ASSERT_EQ(live.start(recording), std::nullopt);
        struct StopFirst {
            LiveRedirectHost& host;
            ~StopFirst() { host.stop(); }
        } stopFirst{live};  // before the provider goes, whatever fails
        const NetworkEndpoint dnsServer{NetworkEndpoint::IPv4{10, 0, 0, 1}, 53};
        auto from = [](uint16_t port) { return NetworkEndpoint{NetworkEndpoint::IPv4{10, 0, 0, 2}, port}; };
        // Two answers fill the 20 bytes held; a third does not fit.
        const std::vector<uint16_t> ports =
            pauseLimit ? std::vector<uint16_t>{40001, 40002} : std::vector<uint16_t>{40001, 40002, 40003};
        for (const uint16_t port : ports) {
            origin.setOwner(port, AuditToken::make(1000, 321, 5));
            ASSERT_TRUE(source.deliver({from(port), dnsServer, false, bytesOf("ten bytes!")}));
        }
        std::vector<DatagramEnds> lost;
        if (pauseLimit) {
            ASSERT_TRUE(eventually([&] { return recording.flows().size() == 3; }));
            clock.advance(options.pauseLimit);
            live.wake();
            lost = {{from(40001), dnsServer}, {from(40002), dnsServer}};
        } else {
            lost = {{from(40003), dnsServer}};
        }
        ASSERT_TRUE(eventually([&] { return kernel.droppedFlows().size() == lost.size(); }));
        for (size_t index = 0; index < lost.size(); ++index) {
            EXPECT_EQ(kernel.droppedFlows()[index].local, lost[index].local);
            EXPECT_EQ(kernel.droppedFlows()[index].remote, lost[index].remote);
        }
        EXPECT_EQ(linesWith(lines, "DNS answers could not be held for the filter"), 1u);
    }
}

TEST_F(LiveRedirectHostTest, AnOutboundDatagramFlowIsDecidedOnItsFirstDatagramAndDroppedInTheKernel) {
    RecordingProvider& recording = make();
    recording.onOutbound = [](const FilterFlowRef&, int64_t, std::span<const uint8_t>) {
        return DataVerdict::drop();
    };
    start();
    const NetworkEndpoint local{NetworkEndpoint::IPv4{10, 0, 0, 2}, 50000};
    const NetworkEndpoint quicServer{NetworkEndpoint::IPv4{192, 0, 2, 7}, 443};
    origin.setOwner(local.port, AuditToken::make(1000, 321, 5));
    ASSERT_TRUE(datagrams.deliver({local, quicServer, true, bytesOf("initial")}));
    ASSERT_TRUE(eventually([&] { return redirect.droppedFlows().size() == 1; }));
    ASSERT_TRUE(datagrams.deliver({local, quicServer, true, bytesOf("later")}));
    host->wake();

    const auto dropped = redirect.droppedFlows();
    EXPECT_EQ(dropped[0].local, local);
    EXPECT_EQ(dropped[0].remote, quicServer);
    EXPECT_EQ(dropped[0].seconds, options.udpIdleTimeout);
    EXPECT_EQ(shown(Kind::outbound), (Shown{{0, "initial"}}));
    const auto token = AuditToken::make(1000, 321, 5);
    EXPECT_EQ(recording.flows().at(0)->sourceAppAuditToken, std::vector<uint8_t>(token.begin(), token.end()));
}

// A QUIC server's packets that the tap reports are the inbound bytes of the flow that left first,
// in their order among its outbound ones, while the filter looks; arriving without such a flow,
// they make none.
TEST_F(LiveRedirectHostTest, AQUICServersPacketsAreTheInboundBytesOfTheFlowThatLeftFirst) {
    RecordingProvider& recording = make();
    recording.onNewFlow = [](const FilterFlowRef&) {
        return NewFlowVerdict::filterData(true, 4096, true, 4096);
    };
    recording.onOutbound = [](const FilterFlowRef&, int64_t offset, std::span<const uint8_t> bytes) {
        return DataVerdict::passPeek(0, static_cast<uint64_t>(offset) + bytes.size() + 1);
    };
    start();
    const NetworkEndpoint local{NetworkEndpoint::IPv4{10, 0, 0, 2}, 50000};
    const NetworkEndpoint quicServer{NetworkEndpoint::IPv4{192, 0, 2, 7}, 443};
    const NetworkEndpoint otherLocal{NetworkEndpoint::IPv4{10, 0, 0, 2}, 50001};
    ASSERT_TRUE(datagrams.deliver({otherLocal, quicServer, false, bytesOf("stray")}));
    ASSERT_TRUE(datagrams.deliver({local, quicServer, true, bytesOf("first")}));
    ASSERT_TRUE(datagrams.deliver({local, quicServer, false, bytesOf("answer")}));
    ASSERT_TRUE(datagrams.deliver({local, quicServer, true, bytesOf("second")}));
    ASSERT_TRUE(eventually([&] { return count(Kind::outbound) == 2; }));
    EXPECT_EQ(shown(Kind::outbound), (Shown{{0, "first"}, {5, "second"}}));
    EXPECT_EQ(shown(Kind::inbound), (Shown{{0, "answer"}}));
    ASSERT_EQ(recording.flows().size(), 1u);
    EXPECT_EQ(recording.flows()[0]->remoteEndpoint, quicServer);
}

// A filter that looks only at some of a flow's datagrams is shown only those, at their offsets;
// the others pass unseen, and the filter's later verdicts go on selecting.
TEST_F(LiveRedirectHostTest, ADatagramFlowShowsOnlyTheDatagramsTheFilterSelects) {
    RecordingProvider& recording = make();
    recording.onNewFlow = [](const FilterFlowRef&) { return NewFlowVerdict::filterData(true, 4096, true, 4096); };
    auto longHeadersOnly = [](const FilterFlowRef&, int64_t, std::span<const uint8_t> bytes) {
        return DataVerdict::passPeek(bytes.size(), 4096).showingOnlyDatagrams(0x80, 0x80);
    };
    recording.onOutbound = longHeadersOnly;
    recording.onInbound = longHeadersOnly;
    start();
    const NetworkEndpoint local{NetworkEndpoint::IPv4{10, 0, 0, 2}, 50000};
    const NetworkEndpoint quicServer{NetworkEndpoint::IPv4{192, 0, 2, 7}, 443};
    ASSERT_TRUE(datagrams.deliver({local, quicServer, true, bytesOf("\xC0" "first")}));
    ASSERT_TRUE(eventually([&] { return count(Kind::outbound) == 1; }));
    ASSERT_TRUE(datagrams.deliver({local, quicServer, true, bytesOf("@short")}));
    ASSERT_TRUE(datagrams.deliver({local, quicServer, false, bytesOf("\xC1" "answer")}));
    ASSERT_TRUE(datagrams.deliver({local, quicServer, true, bytesOf("Ashort")}));
    ASSERT_TRUE(datagrams.deliver({local, quicServer, true, bytesOf("\xE0" "later")}));
    ASSERT_TRUE(eventually([&] { return count(Kind::outbound) == 2; }));
    EXPECT_EQ(shown(Kind::outbound), (Shown{{0, "\xC0" "first"}, {18, "\xE0" "later"}}));
    EXPECT_EQ(shown(Kind::inbound), (Shown{{0, "\xC1" "answer"}}));
}

TEST_F(LiveRedirectHostTest, AFlowBeyondTheTableIsDroppedNeverPassedUnseen) {
    options.datagramFlowLimit = 2;
    RecordingProvider& recording = make();
    recording.onNewFlow = [](const FilterFlowRef&) { return NewFlowVerdict::allow(); };
    start();
    const NetworkEndpoint local{NetworkEndpoint::IPv4{10, 0, 0, 2}, 50000};
    auto to = [](uint16_t port) { return NetworkEndpoint{NetworkEndpoint::IPv4{192, 0, 2, 7}, port}; };
    for (const uint16_t port : {1001, 1002, 1003, 1005, 1006})
        ASSERT_TRUE(datagrams.deliver({local, to(port), true, {1}}));
    ASSERT_TRUE(eventually([&] { return redirect.droppedFlows().size() == 3; }));
    // The refused flows are dropped at once; the two in the table are still being identified.
    EXPECT_TRUE(eventually([&] { return count(Kind::newFlow) == 2; })) << count(Kind::newFlow);
    for (const auto& dropped : redirect.droppedFlows()) {
        EXPECT_EQ(dropped.local, local);
        EXPECT_EQ(dropped.seconds, options.udpIdleTimeout);
    }
    EXPECT_EQ(redirect.droppedFlows()[0].remote, to(1003));
    // One line for the three, not one per flow.
    EXPECT_EQ(linesWith(sink, "the UDP flow table is full"), 1u);

    tick(options.udpIdleTimeout);  // the two flows end, making room
    ASSERT_TRUE(datagrams.deliver({local, to(1004), true, {1}}));
    ASSERT_TRUE(eventually([&] { return count(Kind::newFlow) == 3; }));
    EXPECT_EQ(recording.flows()[2]->remoteEndpoint, to(1004));
    for (const auto& flow : recording.flows()) EXPECT_NE(flow->remoteEndpoint, to(1003));
}

// One app floods the table from ever new ports: beyond its share its flows are dropped without
// reaching the filter, while another app of the same user and another user are decided as before.
TEST_F(LiveRedirectHostTest, AnAppOrUserBeyondItsShareOfDatagramFlowsHasItsNewFlowsDropped) {
    options.datagramFlowsPerApp = 3;
    options.datagramFlowsPerUser = 4;
    options.limitNoticeInterval = 30;
    RecordingProvider& recording = make();
    recording.onNewFlow = [](const FilterFlowRef&) { return NewFlowVerdict::allow(); };
    start();
    struct Sender {
        uint16_t port;
        AuditToken::Bytes owner;
        bool followed;
    };
    const AuditToken::Bytes flooder = AuditToken::make(1000, 300, 1),
                            sibling = AuditToken::make(1000, 301, 1),
                            otherUser = AuditToken::make(1001, 302, 1);
    const std::vector<Sender> senders = {
        {40001, flooder, true},   {40002, flooder, true},   {40003, flooder, true},
        {40004, flooder, false},  {40005, flooder, false},  // beyond the app's share of 3
        {40011, sibling, true},                             // the user's fourth flow
        {40012, sibling, false},                            // beyond the user's share of 4
        {40021, otherUser, true}, {40022, otherUser, true},
    };
    size_t refused = 0;
    for (const Sender& sender : senders) {
        SCOPED_TRACE(sender.port);
        origin.setOwner(sender.port, sender.owner);
        EXPECT_EQ(firstDatagramFollowed(sender.port), sender.followed);
        if (!sender.followed) ++refused;
    }
    EXPECT_EQ(count(Kind::newFlow), 6u);
    EXPECT_EQ(linesWith(sink, "holds its share of UDP flows"), 1u);

    // The flooder's flows end; its share is free again. The next refusal, an interval after the
    // first line, makes a second one.
    tick(options.udpIdleTimeout);
    origin.setOwner(40006, flooder);
    ASSERT_TRUE(datagrams.deliver({appEnd(40006), quicServer(), true, bytesOf("initial")}));
    ASSERT_TRUE(eventually([&] { return count(Kind::newFlow) == 7u; }));
    for (const uint16_t port : {40007, 40008, 40009, 40010}) {
        origin.setOwner(port, flooder);
        ASSERT_TRUE(datagrams.deliver({appEnd(port), quicServer(), true, bytesOf("initial")}));
    }
    // 40006 to 40008 take the share again; 40009 and 40010 are beyond it.
    ASSERT_TRUE(eventually([&] { return redirect.droppedFlows().size() == refused + 2; }));
    EXPECT_EQ(count(Kind::newFlow), 9u);
    EXPECT_EQ(linesWith(sink, "holds its share of UDP flows"), 2u);
}

// Flows whose process is not found are handed to the filter as flows of an app that cannot be
// identified (a token naming no process), of their socket's user, and each user's such flows have
// a share of their own: one user's owner-less flows never take another's place.
TEST_F(LiveRedirectHostTest, FlowsWithoutAProcessCountForTheirSocketsUserAsAnUnidentifiedApp) {
    options.datagramFlowsPerApp = 2;
    options.datagramFlowsPerUser = 4;
    RecordingProvider& recording = make();
    recording.onNewFlow = [](const FilterFlowRef&) { return NewFlowVerdict::allow(); };
    start();
    struct Sender {
        uint16_t port;
        std::optional<uint32_t> user;  // none: no socket is found
        bool followed;
    };
    const std::vector<Sender> senders = {
        {40001, 1000, true},         {40002, 1000, true},
        {40003, 1000, false},  // beyond the share of user 1000's unidentified app
        {40011, 1001, true},         {40012, 1001, true},
        {40021, std::nullopt, true},
    };
    for (const Sender& sender : senders) {
        SCOPED_TRACE(sender.port);
        if (sender.user) origin.setOwnerWithoutProcess(sender.port, *sender.user);
        EXPECT_EQ(firstDatagramFollowed(sender.port), sender.followed);
        if (!sender.followed) continue;
        const AuditToken::Bytes unidentified = AuditToken::make(sender.user.value_or(0), 0, 0);
        EXPECT_EQ(recording.flows().back()->sourceAppAuditToken,
                  std::vector<uint8_t>(unidentified.begin(), unidentified.end()));
    }
    EXPECT_EQ(count(Kind::newFlow), 5u);
}

TEST_F(LiveRedirectHostTest, ANewDatagramFlowWhoseFirstDatagramCannotBeHeldIsDropped) {
    options.heldDatagramBytesPerFlow = 100;
    RecordingProvider& recording = make();
    recording.onNewFlow = [](const FilterFlowRef&) { return NewFlowVerdict::peekOutbound(4096); };
    start();
    const NetworkEndpoint local{NetworkEndpoint::IPv4{10, 0, 0, 2}, 50000};
    const NetworkEndpoint quicServer{NetworkEndpoint::IPv4{192, 0, 2, 7}, 443};
    ASSERT_TRUE(datagrams.deliver({local, quicServer, true, Bytes(101, 0xC3)}));
    ASSERT_TRUE(eventually([&] { return redirect.droppedFlows().size() == 1; }));
    EXPECT_EQ(count(Kind::newFlow), 0u);
    ASSERT_TRUE(
        datagrams.deliver({{NetworkEndpoint::IPv4{10, 0, 0, 2}, 50001}, quicServer, true, Bytes(100, 0xC3)}));
    ASSERT_TRUE(eventually([&] { return count(Kind::outbound) == 1; }));
    EXPECT_EQ(callsOf(Kind::outbound)[0].bytes.size(), 100u);
}

// At its connection limit the host stops taking connections, says so once, and takes the waiting
// ones as soon as an open connection ends; the open ones are served all along.
TEST_F(LiveRedirectHostTest, AtItsConnectionLimitNewConnectionsWaitUntilOneEnds) {
    options.connectionLimit = 2;
    options.connectionsPerUser = 2;  // the limit, not a user's share, holds them back
    auto [client, upstream] = openAllowedConnection();
    ASSERT_TRUE(upstream);
    FileDescriptor second = connect();
    ASSERT_TRUE(test::sendAll(second.get(), "two"));
    FileDescriptor secondUpstream = test::acceptWithin(server.get());
    ASSERT_TRUE(secondUpstream);
    std::vector<FileDescriptor> waiting;
    for (int i = 0; i < 3; ++i) {
        waiting.push_back(connect());
        ASSERT_TRUE(waiting.back());
        ASSERT_TRUE(test::sendAll(waiting.back().get(), "wait"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    tick(1);
    EXPECT_EQ(count(Kind::newFlow), 2u);
    EXPECT_TRUE(noConnectionWaits());
    EXPECT_EQ(linesWith(sink, "new connections wait"), 1u);
    expectRelayed(client.get(), upstream.get(), "still served");
    expectRelayed(secondUpstream.get(), second.get(), "both ways");

    client.reset();
    upstream.reset();
    FileDescriptor next = test::acceptWithin(server.get());
    ASSERT_TRUE(next);
    EXPECT_EQ(test::receive(next.get(), 4).bytes, "wait");
    EXPECT_EQ(linesWith(sink, "new connections wait"), 1u);
    EXPECT_FALSE(test::isReadable(waiting[2].get()));  // still waiting, not refused
}

// One user's connections at its share of the connection limit: its further ones are reset once
// their owner is found, while another user's connection and one whose owner is not found are
// served; a connection that ends gives its place in the share back.
TEST_F(LiveRedirectHostTest, AUserAtItsShareOfConnectionsKeepsNoOtherUserWaiting) {
    options.connectionLimit = 5;
    options.connectionsPerUser = 2;
    options.limitNoticeInterval = 30;
    RecordingProvider& recording = make();
    recording.onNewFlow = [](const FilterFlowRef&) { return NewFlowVerdict::allow().reporting(); };
    start();
    const AuditToken::Bytes flooder = AuditToken::make(1000, 300, 1),
                            flooderSibling = AuditToken::make(1000, 301, 1),
                            otherUser = AuditToken::make(1001, 302, 1);
    struct Opened {
        FileDescriptor client;
        FileDescriptor upstream;
    };
    auto relayed = [&](const AuditToken::Bytes& owner, std::string_view hello) {
        Opened opened{connectAs(owner), {}};
        EXPECT_TRUE(test::sendAll(opened.client.get(), hello));
        opened.upstream = test::acceptWithin(server.get());
        if (opened.upstream) {
            EXPECT_EQ(test::receive(opened.upstream.get(), hello.size()).bytes, hello);
        }
        return opened;
    };
    auto reset = [&](const AuditToken::Bytes& owner) {
        FileDescriptor client = connectAs(owner);
        ASSERT_TRUE(client);
        EXPECT_TRUE(test::receive(client.get(), 1).reset);
    };
    Opened first = relayed(flooder, "one");
    ASSERT_TRUE(first.upstream);
    Opened second = relayed(flooderSibling, "two");  // the same user's other app
    ASSERT_TRUE(second.upstream);
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        reset(attempt % 2 ? flooder : flooderSibling);
    }
    Opened other = relayed(otherUser, "other");
    ASSERT_TRUE(other.upstream);
    expectRelayed(other.upstream.get(), other.client.get(), "served");
    FileDescriptor unknown = connect();  // no owner found: the unknown allowance, not the flooder's
    ASSERT_TRUE(test::sendAll(unknown.get(), "unknown"));
    FileDescriptor unknownUpstream = test::acceptWithin(server.get());
    ASSERT_TRUE(unknownUpstream);
    EXPECT_EQ(test::receive(unknownUpstream.get(), 7).bytes, "unknown");
    EXPECT_TRUE(noConnectionWaits());
    EXPECT_EQ(count(Kind::newFlow), 4u);  // the reset ones never reached the filter
    // Told on the first loop, whichever loop reset the connections.
    ASSERT_TRUE(eventually([&] { return linesWith(sink, "holds its share of connections") > 0; }));
    EXPECT_EQ(linesWith(sink, "holds its share of connections"), 1u);

    first.client.reset();
    first.upstream.reset();
    ASSERT_TRUE(eventually([&] { return count(Kind::report) == 1; }));  // it ended
    Opened third = relayed(flooder, "three");
    ASSERT_TRUE(third.upstream);
    expectRelayed(second.client.get(), second.upstream.get(), "still served");
    reset(flooder);
}

}  // namespace
}  // namespace tovrin
