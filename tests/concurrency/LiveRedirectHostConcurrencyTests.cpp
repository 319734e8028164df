#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TovrinPlatform/live/LiveRedirectHost.h"
#include "TovrinPlatform/log/Logger.h"
#include "TovrinPlatform/system/LinuxSerialQueue.h"
#include "TovrinPlatform/testing/CapturingLogSink.h"
#include "TovrinPlatform/testing/CapturingTrafficRedirect.h"
#include "TovrinPlatform/testing/FakeConnectionOrigin.h"
#include "TovrinPlatform/testing/ManualDatagramSource.h"
#include "tests/platform/provider/RecordingProvider.h"
#include "tests/support/LoopbackSockets.h"

namespace tovrin {
namespace {

// Many clients at once, each flow paused and resumed from another queue (which may answer before
// the host has taken the pause), while datagrams and new settings arrive from other threads: every
// client gets its own bytes back through the host.
TEST(LiveRedirectHostConcurrency, ManyPausedConnectionsResumedFromAnotherThreadAllGetThrough) {
    constexpr int clientThreads = 4;
    constexpr int connectionsPerThread = 10;
    FileDescriptor server = test::boundSocket(AF_INET, SOCK_STREAM);
    CapturingLogSink sink;
    Logger logger{"Tovrin.filter", "lifecycle", sink};
    CapturingTrafficRedirect redirect;
    FakeConnectionOrigin origin;
    origin.setDestination(
        test::SocketAddress::loopback(AF_INET, test::localAddress(server.get()).port()).endpoint());
    ManualDatagramSource datagrams;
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

}  // namespace
}  // namespace tovrin
