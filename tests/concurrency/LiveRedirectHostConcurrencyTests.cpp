#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TovrinPlatform/identity/AuditToken.h"
#include "TovrinPlatform/live/LiveRedirectHost.h"
#include "TovrinPlatform/log/Logger.h"
#include "TovrinPlatform/system/LinuxSerialQueue.h"
#include "TovrinPlatform/testing/CapturingLogSink.h"
#include "TovrinPlatform/testing/CapturingTrafficRedirect.h"
#include "TovrinPlatform/testing/FakeConnectionOrigin.h"
#include "TovrinPlatform/testing/ManualDatagramSource.h"
#include "tests/platform/provider/RecordingProvider.h"
#include "tests/support/Eventually.h"
#include "tests/support/LoopbackSockets.h"

namespace tovrin {
namespace {

// What a host is made of besides its options: the kernel's side stood in for, and its log.
struct HostParts {
    CapturingLogSink sink;
    Logger logger{"Tovrin.filter", "lifecycle", sink};
    CapturingTrafficRedirect redirect;
    FakeConnectionOrigin origin;
    ManualDatagramSource datagrams;

    // A listening loopback server that every redirected connection is taken to.
    FileDescriptor redirectedToALoopbackServer() {
        FileDescriptor server = test::boundSocket(AF_INET, SOCK_STREAM);
        origin.setDestination(
            test::SocketAddress::loopback(AF_INET, test::localAddress(server.get()).port()).endpoint());
        return server;
    }
};

// Many clients at once, each flow paused and resumed from another queue (which may answer before
// the host has taken the pause), while datagrams and new settings arrive from other threads: every
// client gets its own bytes back through the host.
TEST(LiveRedirectHostConcurrency, ManyPausedConnectionsResumedFromAnotherThreadAllGetThrough) {
    constexpr int clientThreads = 4;
    constexpr int connectionsPerThread = 10;
    HostParts parts;
    FileDescriptor server = parts.redirectedToALoopbackServer();
    auto& [sink, logger, redirect, origin, datagrams] = parts;
    LiveRedirectHost host(LiveRedirectOptions{}, {redirect, origin, datagrams}, logger);
    LinuxSerialQueue resumer("resumer", LinuxSerialQueue::Priority::userInitiated);
    test::RecordingProvider provider(host);
    provider.onNewFlow = [&](const FilterFlowRef& flow) {
        resumer.async([&host, flow] { host.resumeFlow(flow, NewFlowVerdict::allow().reporting()); });
        return NewFlowVerdict::pause();
    };
    ASSERT_EQ(host.start(provider), std::nullopt);

    std::vector<std::thread> echoes;
    std::thread acceptor([&] {
        for (int i = 0; i < clientThreads * connectionsPerThread; ++i) {
            auto upstream = std::make_shared<FileDescriptor>(test::acceptWithin(server.get()));
            if (!*upstream) return;
            echoes.emplace_back([upstream] {
                const test::Received line = test::receive(upstream->get(), 16);
                test::sendAll(upstream->get(), line.bytes);
            });
        }
    });
    std::atomic<int> echoed{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < clientThreads; ++t) {
        clients.emplace_back([&, t] {
            for (int i = 0; i < connectionsPerThread; ++i) {
                FileDescriptor client = test::connectedSocket(AF_INET, host.listenerPort());
                std::string message = "client " + std::to_string(t) + " no " + std::to_string(i);
                message.resize(16, '.');
                test::sendAll(client.get(), message);
                if (test::receive(client.get(), 16).bytes == message) ++echoed;
            }
        });
    }
    std::thread others([&] {
        const NetworkEndpoint local{NetworkEndpoint::IPv4{10, 0, 0, 2}, 40000};
        for (uint16_t i = 0; i < 100; ++i) {
            datagrams.deliver(
                {local, {NetworkEndpoint::IPv4{10, 0, 0, 1}, static_cast<uint16_t>(1000 + i)}, true, {1, 2}});
            if (i % 10 == 0)
                host.apply(FilterSettings::everyOutboundFlow(), [](std::optional<ProviderError>) {});
        }
    });
    for (auto& client : clients) client.join();
    others.join();
    acceptor.join();
    for (auto& echo : echoes) echo.join();
    EXPECT_EQ(echoed.load(), clientThreads * connectionsPerThread);
    host.stop();
}

// DNS answers arrive from several threads while the resolver's flow that reads them is paused and
// resumed from another queue, and clients connect meanwhile, each waiting for the answers before it:
// every answer is shown once, and every client gets through.
TEST(LiveRedirectHostConcurrency, AnswersReadWhileTheResolversFlowIsResumedElsewhereHoldNoConnectionBack) {
    constexpr int answerThreads = 3;
    constexpr int answersPerThread = 50;
    constexpr int connections = 20;
    HostParts parts;
    FileDescriptor server = parts.redirectedToALoopbackServer();
    auto& [sink, logger, redirect, origin, datagrams] = parts;
    LiveRedirectOptions options;
    const AuditToken::Bytes resolver = AuditToken::make(101, 500, 9);
    options.resolverToken = std::vector<uint8_t>(resolver.begin(), resolver.end());
    LiveRedirectHost host(options, {redirect, origin, datagrams}, logger);
    LinuxSerialQueue resumer("resumer", LinuxSerialQueue::Priority::userInitiated);
    test::RecordingProvider provider(host);
    provider.onNewFlow = [&](const FilterFlowRef& flow) {
        if (flow->socketProtocol == FilterFlow::tcp) return NewFlowVerdict::allow();
        resumer.async([&host, flow] { host.resumeFlow(flow, NewFlowVerdict::peekInbound(4096)); });
        return NewFlowVerdict::pause();
    };
    ASSERT_EQ(host.start(provider), std::nullopt);

    // A connection that reaches the server was handed to the filter and allowed.
    std::atomic<int> reached{0};
    std::thread acceptor([&] {
        for (int i = 0; i < connections; ++i) {
            if (!test::acceptWithin(server.get())) return;
            ++reached;
        }
    });
    std::vector<std::thread> answering;
    for (int t = 0; t < answerThreads; ++t) {
        answering.emplace_back([&, t] {
            const NetworkEndpoint server{NetworkEndpoint::IPv4{10, 0, 0, 1}, 53};
            for (int i = 0; i < answersPerThread; ++i) {
                const auto port = static_cast<uint16_t>(40000 + t * answersPerThread + i);
                datagrams.deliver({{NetworkEndpoint::IPv4{10, 0, 0, 2}, port}, server, false, {1, 2, 3}});
            }
        });
    }
    std::vector<FileDescriptor> clients;
    std::thread connecting([&] {
        for (int i = 0; i < connections; ++i) clients.push_back(test::connectedSocket(AF_INET, host.listenerPort()));
    });
    for (auto& thread : answering) thread.join();
    connecting.join();
    acceptor.join();
    EXPECT_EQ(reached.load(), connections);
    const auto answersShown = [&] {
        size_t answers = 0;
        for (const auto& call : provider.calls()) answers += call.kind == test::RecordingProvider::Call::Kind::inbound;
        return answers;
    };
    EXPECT_TRUE(test::eventually([&] { return answersShown() == answerThreads * answersPerThread; }))
        << answersShown();
    host.stop();
}

// Users whose apps connect at once to servers that refuse and then accept again, on several loops:
// each refusal reaches the redirect before its app sees the reset, and each success forgets it,
// whichever loop made the change and whichever hands the changes to the kernel.
TEST(LiveRedirectHostConcurrency, RefusalsAndSuccessesOfManyUsersReachTheRedirectInOrder) {
    constexpr int users = 4;
    constexpr int rounds = 5;
    HostParts parts;
    auto& [sink, logger, redirect, origin, datagrams] = parts;
    LiveRedirectHost host(LiveRedirectOptions{}, {redirect, origin, datagrams}, logger);
    test::RecordingProvider provider(host);
    provider.onNewFlow = [](const FilterFlowRef&) { return NewFlowVerdict::allow(); };
    ASSERT_EQ(host.start(provider), std::nullopt);

    // The failure the redirect holds for the user's destination after its last change, if any.
    const auto held = [&](uint32_t user) {
        std::optional<ConnectFailure> failure;
        for (const FailedDestinationChange& change : redirect.failedDestinationChanges()) {
            if (change.user == user) failure = change.after;
        }
        return failure;
    };
    std::atomic<int> faults{0};
    std::vector<std::thread> apps;
    for (int index = 0; index < users; ++index) {
        apps.emplace_back([&, index] {
            const auto user = static_cast<uint32_t>(2000 + index);
            const AuditToken::Bytes token = AuditToken::make(user, static_cast<uint32_t>(300 + index), 1);
            // Bound but not listening: the server refuses until it listens.
            const auto unlistened = [](uint16_t port) {
                FileDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
                const int on = 1;
                ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
                const auto address = test::SocketAddress::loopback(AF_INET, port);
                if (::bind(socket.get(), address.get(), address.length) != 0) return FileDescriptor();
                return socket;
            };
            FileDescriptor server = unlistened(0);
            const NetworkEndpoint destination = test::localAddress(server.get()).endpoint();
            const auto connect = [&] {
                FileDescriptor app(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
                const auto any = test::SocketAddress::loopback(AF_INET, 0);
                if (::bind(app.get(), any.get(), any.length) != 0) return FileDescriptor();
                const uint16_t port = test::localAddress(app.get()).port();
                origin.setOwner(port, token);
                origin.setDestination(port, destination);
                const auto listener = test::SocketAddress::loopback(AF_INET, host.listenerPort());
                if (::connect(app.get(), listener.get(), listener.length) != 0) return FileDescriptor();
                return app;
            };
            for (int round = 0; round < rounds; ++round) {
                const FileDescriptor refused = connect();
                if (!test::receiveAll(refused.get()).reset || held(user) != ConnectFailure::refused) ++faults;
                if (!server || ::listen(server.get(), 4) != 0) ++faults;
                const FileDescriptor accepted = connect();
                if (!test::acceptWithin(server.get())) ++faults;
                if (!test::eventually([&] { return !held(user); })) ++faults;
                server.reset();  // the listener goes before the port is bound again
                server = unlistened(destination.port);
            }
        });
    }
    for (auto& app : apps) app.join();
    EXPECT_EQ(faults.load(), 0);
    host.stop();
}

}  // namespace
}  // namespace tovrin
