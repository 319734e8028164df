// The live host's connects to servers against the real kernel, in a network namespace of the test's
// own: apps falling back from an address whose server refuses, cannot be reached or never answers,
// a late answer on a half-closed connection, the ports of the host's own connections, and attempts
// their apps gave up.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/platform/live/LiveRedirectHostInNamespace.h"
#include "tests/support/Commands.h"
#include "tests/support/Eventually.h"
#include "tests/support/ExternalTools.h"
#include "tests/support/LoopbackSockets.h"

namespace tovrin {
namespace {

using test::LiveRedirectHostInNamespace;

// Answers every HTTP request made to `listener` with "200 ok" until it goes away.
class AnsweringServer {
  public:
    explicit AnsweringServer(int listener) : thread_([this, listener] { serve(listener); }) {}
    ~AnsweringServer() {
        stop_ = true;
        thread_.join();
    }

  private:
    void serve(int listener) {
        while (!stop_) {
            if (!test::waitReadable(listener, 50)) continue;
            FileDescriptor connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
            std::string request;
            char buffer[4096];
            while (connection && request.find("\r\n\r\n") == std::string::npos &&
                   test::waitReadable(connection.get(), 2000)) {
                const ssize_t got = ::recv(connection.get(), buffer, sizeof buffer, 0);
                if (got <= 0) break;
                request.append(buffer, static_cast<size_t>(got));
            }
            if (connection) test::sendAll(connection.get(), "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
        }
    }

    std::atomic<bool> stop_ = false;
    std::thread thread_;  // last: it starts with the value
};

// Adds rules of a network beyond this machine, which drops or refuses packets to some addresses,
// as a table of its own after the host's redirect: an app's connection, redirected to the listener,
// passes; what leaves for those addresses, the host's own connections included, meets them.
bool addNetworkRules(const std::string& rules) {
    return test::runCommand("nft add table inet network && nft 'add chain inet network out { type filter hook output "
                            "priority 0; }' && " +
                            rules + " 2>&1")
               .status == 0;
}

// A dual-stack app (curl, which tries IPv6 first and IPv4 200 ms later) whose server's IPv6
// address refuses, cannot be reached, or never answers. The listener accepts its first connection
// over IPv6, which the app then keeps: that first attempt fails. From the second attempt on, the
// kernel's table answers its IPv6 connection as the server did, and the app falls back to IPv4 as
// it does without the filter.
TEST_F(LiveRedirectHostInNamespace, ADualStackAppFallsBackToIPv4FromItsSecondAttemptOn) {
    if (!test::hasTool("curl")) GTEST_SKIP() << "curl is missing";
    // Two IPv6 networks behind loopback, where no host answers: one drops what is sent to it, the
    // other answers with an ICMP error.
    ASSERT_EQ(test::runCommand("ip -6 route add 2001:db8:2::/64 dev lo src ::1 && ip -6 route add 2001:db8:3::/64 "
                               "dev lo src ::1")
                  .status,
              0);
    ASSERT_TRUE(addNetworkRules("nft add rule inet network out ip6 daddr 2001:db8:2::1 drop && nft add rule inet "
                                "network out ip6 daddr 2001:db8:3::1 reject with icmpx host-unreachable"));
    make();
    ASSERT_EQ(host->start(*provider), std::nullopt);
    const AnsweringServer answering(server.get());
    const std::string port = std::to_string(serverPort());
    struct Case {
        const char* failure;
        const char* address;
    };
    const Case cases[] = {{"refused", "::1"}, {"host unreachable", "2001:db8:3::1"}, {"unanswered", "2001:db8:2::1"}};
    for (const Case& item : cases) {
        SCOPED_TRACE(item.failure);
        const std::string curl = "curl -s -o /dev/null -w '%{remote_ip}' --resolve site.test:" + port + ":[" +
                                 item.address + "],127.0.0.1 http://site.test:" + port + "/ --max-time ";
        test::runCommand(curl + "2");  // accepted over IPv6, then reset, or never answered
        const test::CommandResult second = test::runCommand(curl + "5");
        EXPECT_EQ(second.status, 0) << second.output;
        EXPECT_EQ(second.output, "127.0.0.1");
    }
}

// An app that ends its side after its request, and a server that answers only after a silence
// longer than connection tracking keeps a half-closed connection (here the namespace's close-wait
// timeout is shortened to two seconds): the answer still reaches the app.
TEST_F(LiveRedirectHostInNamespace, AnAnswerAfterALongSilenceOnAHalfClosedConnectionReachesTheApp) {
    ASSERT_TRUE(std::ofstream("/proc/sys/net/netfilter/nf_conntrack_tcp_timeout_close_wait") << "2\n");
    make();
    ASSERT_EQ(host->start(*provider), std::nullopt);
    const FileDescriptor app = test::connectedSocket(AF_INET, serverPort());
    ASSERT_TRUE(app);
    ASSERT_TRUE(test::sendAll(app.get(), "question"));
    ASSERT_EQ(::shutdown(app.get(), SHUT_WR), 0);
    FileDescriptor upstream = test::acceptWithin(server.get());
    ASSERT_TRUE(upstream);
    const test::Received question = test::receiveAll(upstream.get());
    EXPECT_EQ(question.bytes, "question");
    EXPECT_TRUE(question.ended);
    std::this_thread::sleep_for(std::chrono::seconds(4));  // twice the close-wait timeout
    ASSERT_TRUE(test::sendAll(upstream.get(), "late answer"));
    upstream.reset();
    const test::Received answer = test::receiveAll(app.get(), 3000);
    EXPECT_EQ(answer.bytes, "late answer");
    EXPECT_TRUE(answer.ended) << (answer.timedOut ? "the app waits on" : "the app's connection was reset");
}

// A server that answers and then resets: the host's own connection to it ends, and an app whose
// next connection draws the same port for the same server (here it binds that port) is redirected
// and relayed, not refused as a late packet of the ended connection.
TEST_F(LiveRedirectHostInNamespace, AnAppConnectionFromThePortOfAResetUpstreamConnectionIsNotRefused) {
    make();
    ASSERT_EQ(host->start(*provider), std::nullopt);
    Relayed first = relay();
    ASSERT_TRUE(first.upstream);
    const test::SocketAddress hostsEnd = test::peerAddress(first.upstream.get());
    const linger abort{1, 0};
    ::setsockopt(first.upstream.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    first.upstream.reset();
    EXPECT_TRUE(test::receiveAll(first.client.get()).reset);

    const FileDescriptor app(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::bind(app.get(), hostsEnd.get(), hostsEnd.length), 0) << std::strerror(errno);
    const auto serverAddress = test::SocketAddress::loopback(AF_INET, serverPort());
    ASSERT_EQ(::connect(app.get(), serverAddress.get(), serverAddress.length), 0) << std::strerror(errno);
    ASSERT_TRUE(test::sendAll(app.get(), "again"));
    const FileDescriptor second = test::acceptWithin(server.get());
    ASSERT_TRUE(second);
    EXPECT_EQ(test::receive(second.get(), 5).bytes, "again");
    EXPECT_EQ(provider->flows().size(), 2u);
}

// Apps that give up on a server that never answers before it did: one resets its connection, one
// ends its side. Each attempt to reach the server ends with its app (the second after a short wait
// for what its app wrote), giving back its place in the user's share, so that the user's next
// connections are relayed.
TEST_F(LiveRedirectHostInNamespace, AnAbandonedAttemptGivesItsPlaceBack) {
    // A network behind loopback, reached from this host's loopback address (without one, the app's
    // socket would be bound to no address, and the answers to it lost).
    ASSERT_EQ(test::runCommand("ip route add 10.99.0.0/24 dev lo src 127.0.0.1").status, 0);
    ASSERT_TRUE(addNetworkRules("nft add rule inet network out ip daddr 10.99.0.2 drop"));
    options.connectionsPerUser = 2;
    options.abandonedConnectWait = 0.5;
    make();
    ASSERT_EQ(host->start(*provider), std::nullopt);
    const auto blackHoled = [] {
        FileDescriptor app(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(80);
        address.sin_addr.s_addr = htonl(0x0a630002);  // 10.99.0.2
        EXPECT_EQ(::connect(app.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_TRUE(test::sendAll(app.get(), "GET / HTTP/1.0\r\n\r\n"));
        return app;
    };
    FileDescriptor resetting = blackHoled(), closing = blackHoled();
    ASSERT_TRUE(test::eventually([&] { return provider->flows().size() == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // their servers are being connected
    const linger abort{1, 0};
    ::setsockopt(resetting.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    resetting.reset();
    closing.reset();
    // The host's attempts, as the kernel lists them, end within a few seconds (without an end they
    // would go on for the two minutes of the kernel's SYN retries).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string attempts;
    while ((attempts = test::runCommand("ss -Htn state syn-sent dst 10.99.0.2 | wc -l").output) != "0\n" &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(attempts, "0\n") << "the host keeps trying";

    const Relayed next = relay(), nextButOne = relay();
    EXPECT_TRUE(next.upstream && nextButOne.upstream) << followedAndLogged(*provider);
}

}  // namespace
}  // namespace tovrin
