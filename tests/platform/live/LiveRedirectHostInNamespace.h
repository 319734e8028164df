#pragma once

#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "TovrinPlatform/identity/AuditToken.h"
#include "TovrinPlatform/identity/LinuxProcessInfo.h"
#include "TovrinPlatform/live/LinuxConnectionOrigin.h"
#include "TovrinPlatform/live/LiveRedirectHost.h"
#include "TovrinPlatform/live/NftablesTrafficRedirect.h"
#include "TovrinPlatform/live/TapDatagramSource.h"
#include "TovrinPlatform/log/Logger.h"
#include "TovrinPlatform/testing/CapturingLogSink.h"
#include "TovrinPlatform/testing/ManualDatagramSource.h"
#include "tests/platform/provider/RecordingProvider.h"
#include "tests/support/ExternalTools.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/PrivateNetworkNamespace.h"

namespace tovrin::test {

// The host on the kernel's real redirect, connection tables and (when asked) datagram tap, in a
// network namespace the test thread entered; the test skips when none can be made.
class LiveRedirectHostInNamespace : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!space_.available()) GTEST_SKIP() << space_.reason();
        if (!test::hasTool("nft")) GTEST_SKIP() << "the nft tool is missing";
        options.bypassMark = NftablesTrafficRedirect::defaultBypassMark;
    }
    void TearDown() override {
        if (host) host->stop();
    }

    test::RecordingProvider& make(DatagramSource& source) {
        host = std::make_unique<LiveRedirectHost>(options, LiveRedirectHost::Kernel{redirect, origin, source}, logger);
        provider = std::make_unique<test::RecordingProvider>(*host);
        provider->onNewFlow = [](const FilterFlowRef&) { return NewFlowVerdict::allow(); };
        return *provider;
    }
    test::RecordingProvider& make() { return make(manualDatagrams); }
    size_t lines(std::string_view text) const {
        size_t found = 0;
        for (const auto& message : sink.messages()) found += message.find(text) != std::string::npos;
        return found;
    }
    // A client's connection through the host to the server, with bytes moved both ways (so that
    // both directions hold their pipes), and the server's side of it.
    struct Relayed {
        FileDescriptor client;
        FileDescriptor upstream;
    };
    Relayed relay() {
        Relayed relayed{test::connectedSocket(AF_INET, serverPort()), {}};
        EXPECT_TRUE(relayed.client);
        EXPECT_TRUE(test::sendAll(relayed.client.get(), "hello"));
        relayed.upstream = test::acceptWithin(server.get());
        EXPECT_TRUE(relayed.upstream);
        if (!relayed.upstream) return relayed;
        EXPECT_EQ(test::receive(relayed.upstream.get(), 5).bytes, "hello");
        EXPECT_TRUE(test::sendAll(relayed.upstream.get(), "world"));
        EXPECT_EQ(test::receive(relayed.client.get(), 5).bytes, "world");
        return relayed;
    }
    uint16_t serverPort() const { return test::localAddress(server.get()).port(); }
    // For a failure message: the flows handed over, each with its remote port and owner, and the
    // host's log lines.
    std::string followedAndLogged(const test::RecordingProvider& recording) const {
        std::string text = std::to_string(recording.flows().size()) +
                           " flows followed (the test is process " + std::to_string(::getpid()) + "):";
        for (const FilterFlowRef& flow : recording.flows()) {
            text += " to port " + std::to_string(flow->remoteEndpoint ? flow->remoteEndpoint->port : 0);
            const auto& token = flow->sourceAppAuditToken;
            const auto user = token ? AuditToken::word(*token, AuditToken::effectiveUserWord) : std::nullopt;
            const auto process = token ? AuditToken::word(*token, AuditToken::processWord) : std::nullopt;
            text += user && process
                        ? " of user " + std::to_string(*user) + " process " + std::to_string(*process)
                        : std::string(" of no owner found");
            text += ";";
        }
        text += "\nlog:\n";
        for (const std::string& message : sink.messages()) text += message + "\n";
        return text;
    }

    test::PrivateNetworkNamespace space_;  // first: everything below lives in the namespace
    CapturingLogSink sink;
    Logger logger{"Tovrin.filter", "lifecycle", sink};
    LinuxProcessInfo processes;
    LinuxConnectionOrigin origin{processes};
    NftablesTrafficRedirect redirect{"tovrin", NftablesTrafficRedirect::defaultBypassMark, logger};
    ManualDatagramSource manualDatagrams;
    TapDatagramSource tap{logger};
    LiveRedirectOptions options;
    FileDescriptor server = test::boundSocket(AF_INET, SOCK_STREAM);
    std::unique_ptr<LiveRedirectHost> host;
    std::unique_ptr<test::RecordingProvider> provider;
};

}  // namespace tovrin::test
