/*
 * Runs the live redirect host against the kernel's real nftables and connection tables inside a
 * private network namespace, once for IPv4 and once for IPv6. A loopback client's request and the
 * server's answer must cross the host intact. The recording provider must see exactly one flow,
 * naming the server and carrying this process's audit token. After stop the nft table must be
 * gone, so new connections reach the server directly. Each pass is skipped where a namespace
 * cannot be made or nft is missing.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "TovrinPlatform/LinuxConnectionOrigin.h"
#include "TovrinPlatform/LinuxProcessInfo.h"
#include "TovrinPlatform/LiveRedirectHost.h"
#include "TovrinPlatform/Logger.h"
#include "TovrinPlatform/NftablesTrafficRedirect.h"
#include "TovrinPlatform/testing/CapturingLogSink.h"
#include "TovrinPlatform/testing/ManualDatagramSource.h"
#include "tests/platform/RecordingProvider.h"
#include "tests/support/Commands.h"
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
        // Each family gets a namespace of its own, so rules left by the IPv4 pass cannot reach the
        // IPv6 one.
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
        // The host's options and the redirect are set from one constant, so both use the same
        // bypass mark.
        options.bypassMark = NftablesTrafficRedirect::defaultBypassMark;
        LiveRedirectHost host(options, {redirect, origin, datagrams}, logger);
        RecordingProvider provider(host);
        // An empty optional means the host started; anything else ends this pass.
        ASSERT_EQ(host.start(provider), std::nullopt);

        FileDescriptor server = test::boundSocket(family, SOCK_STREAM);
        const uint16_t serverPort = test::localAddress(server.get()).port();
        FileDescriptor client = test::connectedSocket(family, serverPort);
        ASSERT_TRUE(client);
        // The client's connection reached the listener, which stands in for the server.
        EXPECT_EQ(test::peerAddress(client.get()).port(), serverPort);
        ASSERT_TRUE(test::sendAll(client.get(), "GET / HTTP/1.0\r\n\r\n"));
        // The server accepts only after the client sent, and what it accepts is the connection the
        // host relayed, so the request read from it has crossed the host.
        FileDescriptor upstream = test::acceptWithin(server.get());
        ASSERT_TRUE(upstream);
        // 18 is the request's length: 14 bytes of "GET / HTTP/1.0" plus the 4 bytes of the two
        // CRLFs.
        EXPECT_EQ(test::receive(upstream.get(), 18).bytes, "GET / HTTP/1.0\r\n\r\n");
        ASSERT_TRUE(test::sendAll(upstream.get(), "HTTP/1.0 200 OK\r\n\r\n"));
        // Closing the upstream side ends the relayed connection, so receiveAll on the client sees
        // the end as well as the bytes.
        upstream.reset();
        const test::Received answer = test::receiveAll(client.get());
        EXPECT_EQ(answer.bytes, "HTTP/1.0 200 OK\r\n\r\n");
        EXPECT_TRUE(answer.ended);

        const auto flows = provider.flows();
        ASSERT_EQ(flows.size(), 1u);
        EXPECT_EQ(flows[0]->remoteEndpoint, test::SocketAddress::loopback(family, serverPort).endpoint());
        // The client socket belongs to this test process, so the flow's source token must match
        // this process's token byte for byte.
        const std::optional<AuditToken::Bytes> self = processes.auditToken(static_cast<uint32_t>(::getpid()));
        ASSERT_TRUE(self);
        EXPECT_EQ(flows[0]->sourceAppAuditToken, std::vector<uint8_t>(self->begin(), self->end()));
        const auto outbound = provider.callsOf(flows[0], Kind::outbound);
        ASSERT_EQ(outbound.size(), 1u);
        // The whole request is recorded as a single outbound call starting at offset 0.
        EXPECT_EQ(outbound[0].offset, 0);

        host.stop();
        // nft exits nonzero when the table does not exist, which shows stop removed it; its output
        // is discarded.
        EXPECT_NE(test::runCommand("nft list table inet tovrin >/dev/null 2>&1").status, 0);
        // Connections go straight to the server again.
        FileDescriptor direct = test::connectedSocket(family, serverPort);
        ASSERT_TRUE(direct);
        EXPECT_TRUE(test::acceptWithin(server.get()));
    }
}

}  // namespace
}  // namespace tovrin
