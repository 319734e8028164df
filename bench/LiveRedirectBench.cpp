// The live host on the kernel's real redirect, in a network namespace of the benchmark's own: what a
// connection the filter allows costs when it goes through the host (redirected, its owner looked
// up, its first bytes shown to the filter, then connected upstream and spliced) against the same
// connection made directly, in the same run.
//
// Connection: connect, a 64-byte request, a 64-byte answer, the server's close; items are
// connections, and p50/p99 are the latency of one whole exchange. Transfer: one connection over
// which the server sends 64 MiB; bytes per second. Owner lookup: finding the process behind one
// connection, a part of the host's cost.
//
// Needs root (a network namespace and an nftables table); skipped with a message otherwise.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "TovrinPlatform/LinuxConnectionOrigin.h"
#include "TovrinPlatform/LinuxProcessInfo.h"
#include "TovrinPlatform/LiveRedirectHost.h"
#include "TovrinPlatform/Logger.h"
#include "TovrinPlatform/NftablesTrafficRedirect.h"
#include "TovrinPlatform/SocketOwnerLookup.h"
#include "TovrinPlatform/testing/CapturingLogSink.h"
#include "TovrinPlatform/testing/ManualDatagramSource.h"
#include "bench/PerCallTimes.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/PrivateNetworkNamespace.h"

namespace {

using namespace tovrin;

constexpr size_t exchangeBytes = 64;
constexpr size_t transferBytes = 64u << 20;
constexpr uint32_t bypassMark = NftablesTrafficRedirect::defaultBypassMark;

// What the filter does with an allowed TLS connection: it reads the first outbound bytes, then
// allows the flow and asks for its reports.
class AllowingProvider final : public ContentFilterProvider {
  public:
    explicit AllowingProvider(ProviderHost& host) : host_(host) {}

    void startFilter(StartCompletion completion) override {
        host_.apply(FilterSettings::everyOutboundFlow(), std::move(completion));
    }
    void stopFilter(ProviderStopReason, StopCompletion completion) override { completion(); }
    NewFlowVerdict handleNewFlow(const FilterFlowRef&) override { return NewFlowVerdict::peekOutbound(1024); }
    DataVerdict handleOutboundData(const FilterFlowRef&, int64_t, std::span<const uint8_t>) override {
        return DataVerdict::allow().reporting();
    }
    DataVerdict handleOutboundDataComplete(const FilterFlowRef&) override { return DataVerdict::allow(); }
    DataVerdict handleInboundData(const FilterFlowRef&, int64_t, std::span<const uint8_t>) override {
        return DataVerdict::allow();
    }
    void handleReport(const FilterReport&) override { reports.fetch_add(1, std::memory_order_relaxed); }

    std::atomic<uint64_t> reports = 0;

  private:
    ProviderHost& host_;
};

// A loopback server that takes one connection at a time: it reads the request, answers with
// `answerBytes` bytes and closes.
class Server {
  public:
    explicit Server(size_t answerBytes) : listener_(test::boundSocket(AF_INET, SOCK_STREAM)) {
        port_ = test::localAddress(listener_.get()).port();
        thread_ = std::thread([this, answerBytes] {
            const std::string answer(std::min(answerBytes, size_t{1} << 20), 'a');
            while (true) {
                FileDescriptor connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (!connection) return;  // the listener was shut down
                char request[exchangeBytes];
                if (::recv(connection.get(), request, sizeof request, MSG_WAITALL) <= 0) continue;
                for (size_t sent = 0; sent < answerBytes;) {
                    const size_t part = std::min(answer.size(), answerBytes - sent);
                    if (!test::sendAll(connection.get(), std::string_view(answer).substr(0, part))) break;
                    sent += part;
                }
            }
        });
    }
    ~Server() {
        ::shutdown(listener_.get(), SHUT_RDWR);
        thread_.join();
    }
    uint16_t port() const { return port_; }

  private:
    FileDescriptor listener_;
    uint16_t port_ = 0;
    std::thread thread_;
};

// The namespace, the host on its redirect, and the two servers; made once, on the thread that runs
// the benchmarks, so that every thread and socket after it lives in the namespace.
struct Lab {
    test::PrivateNetworkNamespace space;
    CapturingLogSink sink;
    Logger logger{"Tovrin.filter", "live", sink};
    LinuxProcessInfo processes;
    LinuxConnectionOrigin origin{processes};
    NftablesTrafficRedirect redirect{"tovrin", bypassMark, logger};
    ManualDatagramSource datagrams;
    std::unique_ptr<LiveRedirectHost> host;
    std::unique_ptr<AllowingProvider> provider;
    std::unique_ptr<Server> exchange;
    std::unique_ptr<Server> transfer;
    std::string failure;

    Lab() {
        if (!space.available()) {
            failure = space.reason();
            return;
        }
        LiveRedirectOptions options;
        options.bypassMark = bypassMark;
        host = std::make_unique<LiveRedirectHost>(options, LiveRedirectHost::Kernel{redirect, origin, datagrams},
                                                  logger);
        provider = std::make_unique<AllowingProvider>(*host);
        if (auto error = host->start(*provider)) {
            failure = "the live host did not start";
            host.reset();
            return;
        }
        exchange = std::make_unique<Server>(exchangeBytes);
        transfer = std::make_unique<Server>(transferBytes);
    }
    ~Lab() {
        exchange.reset();
        transfer.reset();
        if (host) host->stop();
    }

    // The shared lab, or none with the benchmark skipped when it could not be made.
    static Lab* orSkip(benchmark::State& state) {
        static Lab lab;
        if (lab.failure.empty()) return &lab;
        state.SkipWithError(lab.failure.c_str());
        return nullptr;
    }
};

// One connection to the server, through the host unless `direct` (then marked so that the redirect
// lets it pass); the bytes it received before the server closed, or -1 on a failure.
int64_t exchangeWith(uint16_t port, bool direct, size_t requestBytes) {
    FileDescriptor client = test::connectedSocket(AF_INET, port, direct ? bypassMark : 0);
    if (!client) return -1;
    const std::string request(requestBytes, 'q');
    if (!test::sendAll(client.get(), request)) return -1;
    static thread_local std::vector<char> buffer(1 << 20);
    int64_t received = 0;
    while (true) {
        const ssize_t got = ::recv(client.get(), buffer.data(), buffer.size(), 0);
        if (got < 0) return -1;
        if (got == 0) return received;
        received += got;
    }
}

void connection(benchmark::State& state) {
    Lab* lab = Lab::orSkip(state);
    if (!lab) return;
    const bool direct = state.range(0) == 0;
    bench::PerCallTimes times(static_cast<size_t>(state.max_iterations));
    for (auto _ : state) {
        const int64_t received = times.time([&] { return exchangeWith(lab->exchange->port(), direct, exchangeBytes); });
        if (received != static_cast<int64_t>(exchangeBytes)) {
            state.SkipWithError("an exchange failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    times.report(state);
    state.SetLabel(direct ? "direct" : "through the host");
}

void transfer(benchmark::State& state) {
    Lab* lab = Lab::orSkip(state);
    if (!lab) return;
    const bool direct = state.range(0) == 0;
    for (auto _ : state) {
        if (exchangeWith(lab->transfer->port(), direct, exchangeBytes) != static_cast<int64_t>(transferBytes)) {
            state.SkipWithError("a transfer failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(transferBytes));
    state.SetLabel(direct ? "direct" : "through the host");
}

// The part of a redirected connection's cost that finds the process behind it: the socket through
// the kernel's socket diagnostics, then its holder in /proc.
void ownerLookup(benchmark::State& state) {
    Lab* lab = Lab::orSkip(state);
    if (!lab) return;
    FileDescriptor server = test::boundSocket(AF_INET, SOCK_STREAM);
    FileDescriptor client = test::connectedSocket(AF_INET, test::localAddress(server.get()).port(), bypassMark);
    const SocketOwnerLookup::Connection connection{FilterFlow::tcp, test::localAddress(client.get()).endpoint(),
                                                   test::peerAddress(client.get()).endpoint()};
    SocketOwnerLookup lookup(lab->processes);
    bench::PerCallTimes times(static_cast<size_t>(state.max_iterations));
    for (auto _ : state) {
        if (!times.time([&] { return lookup.owner(connection); })) {
            state.SkipWithError("the owner was not found");
            break;
        }
    }
    times.report(state);
}
BENCHMARK(ownerLookup)->Iterations(4000)->Unit(benchmark::kMicrosecond);

// 0: direct, 1: through the host. Fixed counts keep the closed connections of one run well within
// the namespace's ports.
BENCHMARK(connection)->Arg(0)->Arg(1)->Iterations(4000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(transfer)->Arg(0)->Arg(1)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
