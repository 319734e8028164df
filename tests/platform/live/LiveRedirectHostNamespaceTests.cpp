#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nftables/libnftables.h>

#include "TovrinPlatform/identity/AuditToken.h"
#include "TovrinPlatform/identity/LinuxProcessInfo.h"
#include "TovrinPlatform/live/LinuxConnectionOrigin.h"
#include "TovrinPlatform/live/LiveRedirectHost.h"
#include "TovrinPlatform/live/NftablesRedirect.h"
#include "TovrinPlatform/live/NftablesTrafficRedirect.h"
#include "TovrinPlatform/live/TapDatagramSource.h"
#include "TovrinPlatform/log/Logger.h"
#include "TovrinPlatform/testing/CapturingLogSink.h"
#include "TovrinPlatform/testing/ManualDatagramSource.h"
#include "tests/platform/live/LiveRedirectHostInNamespace.h"
#include "tests/platform/provider/RecordingProvider.h"
#include "tests/support/Commands.h"
#include "tests/support/Eventually.h"
#include "tests/support/ExternalTools.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/PrivateNetworkNamespace.h"

namespace tovrin {
namespace {

using test::RecordingProvider;
using Kind = RecordingProvider::Call::Kind;

// The host with the kernel's real redirect and connection tables, in a network namespace of the
// test's own: a plain client connecting to a loopback server goes through the host.
TEST(LiveRedirectHostNamespaceTests, RelaysARedirectedConnectionAndLeavesNothingBehindWhenStopped) {
    for (const int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        test::PrivateNetworkNamespace space;
        if (!space.available()) GTEST_SKIP() << space.reason();
        if (!test::hasTool("nft")) GTEST_SKIP() << "the nft tool is missing";

        CapturingLogSink sink;
        Logger logger{"Tovrin.filter", "lifecycle", sink};
        LinuxProcessInfo processes;
        LinuxConnectionOrigin origin(processes);
        NftablesTrafficRedirect redirect("tovrin", NftablesTrafficRedirect::defaultBypassMark, logger);
        ManualDatagramSource datagrams;
        LiveRedirectOptions options;
        options.bypassMark = NftablesTrafficRedirect::defaultBypassMark;
        LiveRedirectHost host(options, {redirect, origin, datagrams}, logger);
        RecordingProvider provider(host);
        ASSERT_EQ(host.start(provider), std::nullopt);

        FileDescriptor server = test::boundSocket(family, SOCK_STREAM);
        const uint16_t serverPort = test::localAddress(server.get()).port();
        FileDescriptor client = test::connectedSocket(family, serverPort);
        ASSERT_TRUE(client);
        // The client's connection reached the listener, which stands in for the server.
        EXPECT_EQ(test::peerAddress(client.get()).port(), serverPort);
        ASSERT_TRUE(test::sendAll(client.get(), "GET / HTTP/1.0\r\n\r\n"));
        FileDescriptor upstream = test::acceptWithin(server.get());
        ASSERT_TRUE(upstream);
        EXPECT_EQ(test::receive(upstream.get(), 18).bytes, "GET / HTTP/1.0\r\n\r\n");
        ASSERT_TRUE(test::sendAll(upstream.get(), "HTTP/1.0 200 OK\r\n\r\n"));
        upstream.reset();
        const test::Received answer = test::receiveAll(client.get());
        EXPECT_EQ(answer.bytes, "HTTP/1.0 200 OK\r\n\r\n");
        EXPECT_TRUE(answer.ended);

        const auto flows = provider.flows();
        ASSERT_EQ(flows.size(), 1u);
        EXPECT_EQ(flows[0]->remoteEndpoint, test::SocketAddress::loopback(family, serverPort).endpoint());
        const std::optional<AuditToken::Bytes> self = processes.auditToken(static_cast<uint32_t>(::getpid()));
        ASSERT_TRUE(self);
        EXPECT_EQ(flows[0]->sourceAppAuditToken, std::vector<uint8_t>(self->begin(), self->end()));
        const auto outbound = provider.callsOf(flows[0], Kind::outbound);
        ASSERT_EQ(outbound.size(), 1u);
        EXPECT_EQ(outbound[0].offset, 0);

        host.stop();
        EXPECT_NE(test::runCommand("nft list table inet tovrin >/dev/null 2>&1").status, 0);
        // Connections go straight to the server again.
        FileDescriptor direct = test::connectedSocket(family, serverPort);
        ASSERT_TRUE(direct);
        EXPECT_TRUE(test::acceptWithin(server.get()));
    }
}

bool tableExists() { return test::runCommand("nft list table inet tovrin >/dev/null 2>&1").status == 0; }

// A set of the host's table as nft lists it, read through libnftables in this process; empty when
// it cannot be read.
std::string listedSet(const std::string& set) {
    const std::unique_ptr<nft_ctx, decltype(&nft_ctx_free)> context(nft_ctx_new(NFT_CTX_DEFAULT),
                                                                    nft_ctx_free);
    if (!context) return {};
    nft_ctx_buffer_output(context.get());
    nft_ctx_buffer_error(context.get());
    if (nft_run_cmd_from_buffer(context.get(), ("list set inet tovrin " + set).c_str()) != 0) return {};
    const char* listing = nft_ctx_get_output_buffer(context.get());
    return listing ? listing : "";
}

// The IPv4 flows the host's table drops: each an element of its set, listed with the time until it
// expires.
size_t droppedFlows4() {
    const std::string set = listedSet("dropped4");
    size_t elements = 0;
    for (size_t at = set.find("expires"); at != std::string::npos; at = set.find("expires", at + 1)) ++elements;
    return elements;
}

using test::eventually;

using test::LiveRedirectHostInNamespace;

// One datagram from `from` to the IPv4 loopback port; false with errno when the kernel refused it.
bool sendDatagram(int from, uint16_t port) {
    const auto address = test::SocketAddress::loopback(AF_INET, port);
    return ::sendto(from, "x", 1, 0, address.get(), address.length) == 1;
}

// A killed run's table sends connections to a listener that is gone, which refuses them, and once
// its UDP lease lapsed (nothing renews it) drops new UDP flows other than lookups. It stays while
// the host starts, so no connection or datagram passes unfiltered meanwhile, and the host's own
// table takes its place once the host is ready.
TEST_F(LiveRedirectHostInNamespace, ATableLeftBehindRefusesConnectionsUntilTheHostReplacesIt) {
    uint16_t gonePort = 0;
    {
        const FileDescriptor gone = test::boundSocket(AF_INET, SOCK_STREAM);
        gonePort = test::localAddress(gone.get()).port();
    }
    test::TemporaryFile leftBehind(
        NftablesRedirect::ruleset({"tovrin", gonePort, options.bypassMark, 0.001}));
    ASSERT_EQ(test::runCommand("nft -f " + leftBehind.path() + " 2>&1").status, 0);
    const FileDescriptor datagramServer = test::boundSocket(AF_INET, SOCK_DGRAM);
    const FileDescriptor resolver = test::boundSocket(AF_INET, SOCK_DGRAM, 53);
    const FileDescriptor app = test::boundSocket(AF_INET, SOCK_DGRAM);
    ASSERT_TRUE(datagramServer && resolver && app);
    const uint16_t datagramPort = test::localAddress(datagramServer.get()).port();

    test::RecordingProvider& recording = make();
    bool tableWhileStarting = false, refusedWhileStarting = false, datagramDroppedWhileStarting = false;
    bool lookupSentWhileStarting = false;
    recording.beforeStart = [&] {
        tableWhileStarting = tableExists();
        refusedWhileStarting = !test::connectedSocket(AF_INET, serverPort()) && errno == ECONNREFUSED;
        datagramDroppedWhileStarting = !sendDatagram(app.get(), datagramPort) && errno == EPERM;
        lookupSentWhileStarting = sendDatagram(app.get(), 53);
    };
    ASSERT_EQ(host->start(recording), std::nullopt);
    EXPECT_TRUE(tableWhileStarting);
    EXPECT_TRUE(refusedWhileStarting);
    EXPECT_FALSE(test::isReadable(server.get())) << "a connection reached the server while the host started";
    EXPECT_TRUE(datagramDroppedWhileStarting);
    EXPECT_FALSE(test::isReadable(datagramServer.get()))
        << "a datagram reached the server while the host started";
    EXPECT_TRUE(lookupSentWhileStarting);
    EXPECT_TRUE(test::isReadable(resolver.get()));
    // The host's table holds a lease of its own.
    EXPECT_TRUE(sendDatagram(app.get(), datagramPort)) << std::strerror(errno);
    EXPECT_TRUE(test::isReadable(datagramServer.get()));

    const std::string listing = test::runCommand("nft list table inet tovrin").output;
    EXPECT_NE(listing.find("redirect to :" + std::to_string(host->listenerPort())), std::string::npos) << listing;
    EXPECT_EQ(listing.find("redirect to :" + std::to_string(gonePort)), std::string::npos) << listing;
    const Relayed relayed = relay();
    EXPECT_EQ(recording.flows().size(), 1u);
}

// The app's own socket learns at once that its connection ended when the host stops, although the
// server's side is still open: the reset reaches it before the table that translates its
// addresses goes.
TEST_F(LiveRedirectHostInNamespace, StoppingResetsTheAppsOpenConnections) {
    test::RecordingProvider& recording = make();
    ASSERT_EQ(host->start(recording), std::nullopt);
    Relayed relayed = relay();
    ASSERT_TRUE(relayed.upstream);
    host->stop();
    const test::Received ending = test::receiveAll(relayed.client.get(), 2000);
    EXPECT_TRUE(ending.reset) << (ending.timedOut ? "the app's connection hangs" : "it ended without a reset");
    EXPECT_FALSE(tableExists());
}

// Connections are spread over the host's relay threads; stopping resets every one of them, each
// before the table goes, whichever thread relays it.
TEST_F(LiveRedirectHostInNamespace, StoppingResetsEveryOpenConnectionWhicheverThreadRelaysIt) {
    test::RecordingProvider& recording = make();
    ASSERT_EQ(host->start(recording), std::nullopt);
    std::vector<Relayed> open;
    for (int index = 0; index < 9; ++index) {
        open.push_back(relay());
        ASSERT_TRUE(open.back().upstream);
    }
    host->stop();
    for (size_t index = 0; index < open.size(); ++index) {
        SCOPED_TRACE(index);
        const test::Received ending = test::receiveAll(open[index].client.get(), 2000);
        EXPECT_TRUE(ending.reset) << (ending.timedOut ? "the app's connection hangs"
                                                      : "it ended without a reset");
    }
    EXPECT_FALSE(tableExists());
}

// A program sends one datagram from each of many sockets: beyond its share of the flow table its
// flows are not followed, and the kernel drops their later datagrams instead of passing them.
TEST_F(LiveRedirectHostInNamespace, DatagramFlowsBeyondAnAppsShareAreDroppedInTheKernel) {
    options.datagramFlowsPerApp = 4;
    test::RecordingProvider& recording = make(tap);
    ASSERT_EQ(host->start(recording), std::nullopt);
    const FileDescriptor receiver = test::boundSocket(AF_INET, SOCK_DGRAM);
    const uint16_t receiverPort = test::localAddress(receiver.get()).port();
    constexpr int senders = 10;
    std::vector<FileDescriptor> sockets;
    std::set<uint16_t> senderPorts;  // one flow each
    for (int i = 0; i < senders; ++i) {
        sockets.push_back(test::boundSocket(AF_INET, SOCK_DGRAM));
        senderPorts.insert(test::localAddress(sockets.back().get()).port());
        const auto address = test::SocketAddress::loopback(AF_INET, receiverPort);
        ASSERT_EQ(::connect(sockets.back().get(), address.get(), address.length), 0);
        ASSERT_EQ(::send(sockets.back().get(), "first", 5, 0), 5) << std::strerror(errno);
    }
    ASSERT_EQ(senderPorts.size(), static_cast<size_t>(senders));
    // The set is read in this process until every flow is decided: a forked tool holds copies of
    // the senders' sockets until it execs, and the owner lookup, which has no records here of the
    // process that sent from a socket, may name that child as a flow's app and charge its share.
    ASSERT_TRUE(eventually([&] { return recording.flows().size() == 4 && droppedFlows4() == senders - 4; }))
        << followedAndLogged(recording) << listedSet("dropped4");
    const std::optional<AuditToken::Bytes> self = processes.auditToken(static_cast<uint32_t>(::getpid()));
    ASSERT_TRUE(self);
    for (const FilterFlowRef& flow : recording.flows())
        EXPECT_EQ(flow->sourceAppAuditToken, std::vector<uint8_t>(self->begin(), self->end()));

    // The kernel refuses a dropped flow's datagram to its sender at once.
    int refused = 0;
    for (const FileDescriptor& socket : sockets) {
        if (::send(socket.get(), "second", 6, 0) == 6) continue;
        EXPECT_EQ(errno, EPERM) << std::strerror(errno);
        ++refused;
    }
    EXPECT_EQ(refused, senders - 4);
    std::set<uint16_t> secondsFrom;
    int firsts = 0;
    char buffer[16];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    while (test::waitReadable(receiver.get(), 500)) {
        const ssize_t got = ::recvfrom(receiver.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (std::string(buffer, static_cast<size_t>(std::max<ssize_t>(got, 0))) == "second") {
            secondsFrom.insert(ntohs(from.sin_port));
        } else {
            ++firsts;
        }
    }
    EXPECT_EQ(firsts, senders);  // the first datagrams had gone out before anything was decided
    EXPECT_EQ(secondsFrom.size(), 4u);
    EXPECT_EQ(recording.flows().size(), 4u);
    EXPECT_EQ(lines("holds its share of UDP flows"), 1u);
}

// Sockets made for one user and then held by a process of another (here a thread running as nobody
// makes them and this root process keeps them, as after an exec of a set-user-ID program or a
// descriptor handed over) are charged to the user they were made for: they fill nobody's share of
// UDP flows, never root's, whose own flows are still followed.
TEST_F(LiveRedirectHostInNamespace, FlowsAreChargedToTheUserTheirSocketsWereMadeFor) {
    if (::geteuid() != 0) GTEST_SKIP() << "making sockets for another user needs root";
    options.datagramFlowsPerUser = 2;
    test::RecordingProvider& recording = make(tap);
    ASSERT_EQ(host->start(recording), std::nullopt);
    const FileDescriptor receiver = test::boundSocket(AF_INET, SOCK_DGRAM);
    const auto receiverAddress = test::SocketAddress::loopback(AF_INET, test::localAddress(receiver.get()).port());
    constexpr uid_t nobody = 65534;
    std::vector<FileDescriptor> nobodys;
    std::thread([&] {
        // Only this thread takes the other user (the raw call, unlike setresuid(3), changes one
        // thread), and it ends with it.
        if (::syscall(SYS_setresuid, nobody, nobody, nobody) != 0) return;
        for (int index = 0; index < 3; ++index) nobodys.push_back(test::boundSocket(AF_INET, SOCK_DGRAM));
    }).join();
    ASSERT_EQ(nobodys.size(), 3u);
    FileDescriptor own = test::boundSocket(AF_INET, SOCK_DGRAM);
    for (const FileDescriptor* socket : {&nobodys[0], &nobodys[1], &nobodys[2], &own}) {
        ASSERT_EQ(::connect(socket->get(), receiverAddress.get(), receiverAddress.length), 0);
        ASSERT_EQ(::send(socket->get(), "first", 5, 0), 5) << std::strerror(errno);
    }
    // Whichever of nobody's flows comes last is the one beyond its share.
    ASSERT_TRUE(eventually([&] { return recording.flows().size() == 3 && droppedFlows4() == 1; }))
        << followedAndLogged(recording) << listedSet("dropped4");
    int refused = 0;
    for (const FileDescriptor& socket : nobodys) refused += ::send(socket.get(), "second", 6, 0) != 6;
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(::send(own.get(), "second", 6, 0), 6) << std::strerror(errno);
}

// Descriptors run out: the host stops taking connections and says so once, serves the ones it
// relays, and takes the waiting one as soon as descriptors are free again.
TEST_F(LiveRedirectHostInNamespace, OutOfDescriptorsNewConnectionsWaitAndOpenOnesAreServed) {
    options.connectionLimit = 1000;  // the descriptors, not the host's own limit, run out
    test::RecordingProvider& recording = make();
    ASSERT_EQ(host->start(recording), std::nullopt);
    std::vector<Relayed> open;
    for (int i = 0; i < 3; ++i) open.push_back(relay());

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    lowered.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 512);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<FileDescriptor> filler;
    for (FileDescriptor fd; (fd = FileDescriptor(::open("/dev/null", O_RDONLY | O_CLOEXEC)));) filler.push_back(std::move(fd));
    filler.pop_back();  // room for the app's next socket, none for the host to accept it
    FileDescriptor waiting = test::connectedSocket(AF_INET, serverPort());
    const bool connected = static_cast<bool>(waiting);
    const bool sent = connected && test::sendAll(waiting.get(), "wait");
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the loop tries again a few times meanwhile
    for (Relayed& relayed : open) {
        EXPECT_TRUE(test::sendAll(relayed.client.get(), "on"));
        EXPECT_EQ(test::receive(relayed.upstream.get(), 2).bytes, "on");
        EXPECT_TRUE(test::sendAll(relayed.upstream.get(), "and on"));
        EXPECT_EQ(test::receive(relayed.client.get(), 6).bytes, "and on");
    }
    const bool refused = connected && test::isReadable(waiting.get());
    filler.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(connected && sent);
    EXPECT_FALSE(refused) << "the waiting connection was refused";
    EXPECT_EQ(lines("new connections wait"), 1u);
    EXPECT_LE(sink.entries().size(), 8u) << "the loop logs on and on";

    FileDescriptor upstream = test::acceptWithin(server.get());
    ASSERT_TRUE(upstream);
    EXPECT_EQ(test::receive(upstream.get(), 4).bytes, "wait");
    EXPECT_TRUE(eventually([&] { return lines("new connections are accepted again") == 1; }));
}

}  // namespace
}  // namespace tovrin
