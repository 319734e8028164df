// The live host on the kernel's real redirect, in a network namespace of the benchmark's own: what a
// connection the filter allows costs when it goes through the host (redirected, its owner looked
// up, its first bytes shown to the filter, then connected upstream and spliced) against the same
// connection made directly, in the same run. The servers live in a second namespace joined to the
// first by a veth pair, as a server is on another machine: the apps and the host share the first.
// The host reads datagrams through the real packet tap, so each new connection's look for DNS
// answers still to be read is part of what it costs.
//
// Every comparison alternates the two paths within one benchmark and reports their ratio, so a
// shared machine's load falls on both alike.
//
// connectionLatency: connect, a 64-byte request, a 64-byte answer, the server's close, one at a
// time; p50/p90 of each path and the latency the host adds (added_p50_us, added_p90_us).
// connectionRate/64: 64 clients making such exchanges at once; connections per second of each
// path and host_to_direct. transfer/1 and transfer/16: that many connections at once over which
// the server sends 64 MiB each; bytes per second of each path and host_to_direct. ownerLookup:
// finding the process behind a new connection, a part of the host's cost, with 0 or 2,000 other
// connections open in the process, through the kernel's records of connecting processes or, as
// where they cannot be made, through /proc.
//
// Needs root and iproute2 (network namespaces, a veth pair and an nftables table); skipped with a
// message otherwise.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TovrinPlatform/identity/LinuxProcessInfo.h"
#include "TovrinPlatform/live/ConnectingProcessRecords.h"
#include "TovrinPlatform/live/LinuxConnectionOrigin.h"
#include "TovrinPlatform/live/LiveRedirectHost.h"
#include "TovrinPlatform/live/NftablesTrafficRedirect.h"
#include "TovrinPlatform/live/SocketOwnerLookup.h"
#include "TovrinPlatform/live/TapDatagramSource.h"
#include "TovrinPlatform/log/Logger.h"
#include "TovrinPlatform/testing/CapturingLogSink.h"
#include "bench/PerCallTimes.h"
#include "tests/support/Commands.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/NamedNetworkNamespace.h"
#include "tests/support/PrivateNetworkNamespace.h"

namespace {

using namespace tovrin;

constexpr size_t exchangeBytes = 64;
constexpr size_t transferBytes = 64u << 20;
constexpr uint32_t bypassMark = NftablesTrafficRedirect::defaultBypassMark;
// The two ends of the veth pair: the apps' namespace and the servers'.
constexpr const char* appSide = "10.77.0.1";
constexpr const char* serverSide = "10.77.0.2";

sockaddr_in serverAddress(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, serverSide, &address.sin_addr);
    return address;
}

// A listening socket on the servers' end, made in their namespace by this thread, which then
// returns to its own.
FileDescriptor serverListener(const std::string& serverNamespace) {
    const FileDescriptor own(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    const FileDescriptor far(::open(("/run/netns/" + serverNamespace).c_str(), O_RDONLY | O_CLOEXEC));
    if (!own || !far || ::setns(far.get(), CLONE_NEWNET) != 0) return {};
    FileDescriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = serverAddress(0);
    if (!listener ||
        ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 1024) != 0)  // room for every client of the rate benchmark at once
        listener = {};
    ::setns(own.get(), CLONE_NEWNET);
    return listener;
}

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

// A loopback server on a few threads: each takes a connection, reads the request, answers with
// `answerBytes` bytes and closes.
class Server {
  public:
    Server(FileDescriptor listener, size_t answerBytes, int threads) : listener_(std::move(listener)) {
        port_ = test::localAddress(listener_.get()).port();
        for (int index = 0; index < threads; ++index)
            threads_.emplace_back([this, answerBytes] { serve(answerBytes); });
    }
    ~Server() {
        ::shutdown(listener_.get(), SHUT_RDWR);
        for (std::thread& thread : threads_) thread.join();
    }
    uint16_t port() const { return port_; }

  private:
    void serve(size_t answerBytes) {
        const std::string answer(std::min(answerBytes, size_t{1} << 20), 'a');
        while (true) {
            FileDescriptor connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;  // the listener was shut down
            }
            char request[exchangeBytes];
            if (::recv(connection.get(), request, sizeof request, MSG_WAITALL) <= 0) continue;
            for (size_t sent = 0; sent < answerBytes;) {
                const size_t part = std::min(answer.size(), answerBytes - sent);
                if (!test::sendAll(connection.get(), std::string_view(answer).substr(0, part))) break;
                sent += part;
            }
        }
    }

    FileDescriptor listener_;
    uint16_t port_ = 0;
    std::vector<std::thread> threads_;
};

// The namespace, the host on its redirect, and the two servers; made once, on the thread that runs
// the benchmarks, so that every thread and socket after it lives in the namespace.
struct Lab {
    test::PrivateNetworkNamespace space;
    test::NamedNetworkNamespace servers{"bench"};
    CapturingLogSink sink;
    Logger logger{"Tovrin.filter", "live", sink};
    LinuxProcessInfo processes;
    ConnectingProcessRecords records;
    LinuxConnectionOrigin origin{processes, &records};
    NftablesTrafficRedirect redirect{"tovrin", bypassMark, logger};
    TapDatagramSource datagrams{logger};
    std::unique_ptr<LiveRedirectHost> host;
    std::unique_ptr<AllowingProvider> provider;
    std::unique_ptr<Server> exchange;
    std::unique_ptr<Server> transfer;
    std::string failure;

    Lab() {
        if (!space.available() || !servers.available()) {
            failure = space.available() ? servers.reason() : space.reason();
            return;
        }
        if (!records.active()) {
            failure = "the kernel does not record connecting processes: " + records.failure();
            return;
        }
        // A child process starts in this thread's namespace: the veth pair joins it to the servers'.
        // The ports of connections closed by one benchmark may be taken again by the next one's
        // (tens of thousands of connections): without reuse of those still in TIME_WAIT, a new
        // connection can meet the old one's state on the server and wait a second to retry.
        const std::string link = std::string("sysctl -qw net.ipv4.tcp_tw_reuse=1 && ") +
                                 "ip link add tovrin-app type veth peer name tovrin-server netns " +
                                 servers.name() + " && ip addr add " + appSide + "/24 dev tovrin-app" +
                                 " && ip link set tovrin-app up && " + servers.exec("ip addr add ") +
                                 serverSide + "/24 dev tovrin-server && " +
                                 servers.exec("ip link set tovrin-server up") + " 2>&1";
        if (test::runCommand(link).status != 0) {
            failure = "the veth pair could not be made";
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
        FileDescriptor exchangeListener = serverListener(servers.name());
        FileDescriptor transferListener = serverListener(servers.name());
        if (!exchangeListener || !transferListener) {
            failure = "the servers could not listen in their namespace";
            return;
        }
        exchange = std::make_unique<Server>(std::move(exchangeListener), exchangeBytes, 8);
        transfer = std::make_unique<Server>(std::move(transferListener), transferBytes, 16);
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
    FileDescriptor client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!client) return -1;
    if (direct && ::setsockopt(client.get(), SOL_SOCKET, SO_MARK, &bypassMark, sizeof bypassMark) != 0)
        return -1;
    const sockaddr_in server = serverAddress(port);
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) return -1;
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

// Runs `clients` threads, each calling `work()` `count` times; the seconds it took, or a negative
// number when a call failed.
template <class Work>
double onThreads(int clients, int count, Work&& work) {
    std::atomic<bool> failed = false;
    const auto begin = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int client = 0; client < clients; ++client) {
        threads.emplace_back([&] {
            for (int index = 0; index < count && !failed; ++index) {
                if (!work()) failed = true;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - begin;
    return failed ? -1 : elapsed.count();
}

void connectionLatency(benchmark::State& state) {
    Lab* lab = Lab::orSkip(state);
    if (!lab) return;
    const auto rounds = static_cast<size_t>(state.max_iterations);
    bench::PerCallTimes direct(rounds), host(rounds);
    for (auto _ : state) {
        for (const bool isDirect : {true, false}) {
            bench::PerCallTimes& times = isDirect ? direct : host;
            const int64_t received =
                times.time([&] { return exchangeWith(lab->exchange->port(), isDirect, exchangeBytes); });
            if (received != static_cast<int64_t>(exchangeBytes)) {
                state.SkipWithError("an exchange failed");
                return;
            }
        }
    }
    direct.report(state, "direct_");
    host.report(state, "host_");
    state.counters["added_p50_us"] = (host.at(0.5) - direct.at(0.5)) / 1000;
    state.counters["added_p90_us"] = (host.at(0.9) - direct.at(0.9)) / 1000;
    state.counters["p50_host_to_direct"] = host.at(0.5) / direct.at(0.5);
    state.counters["p90_host_to_direct"] = host.at(0.9) / direct.at(0.9);
}

// Times both paths in turn, each round: `clients` threads each making `count` exchanges with
// `server` that must bring `expected` bytes. The seconds each path took in all (direct first), or
// none with the benchmark skipped when an exchange failed.
std::optional<std::array<double, 2>> alternatePaths(benchmark::State& state, const Server& server,
                                                    int clients, int count, int64_t expected) {
    std::array<double, 2> seconds{0, 0};
    for (auto _ : state) {
        for (const bool isDirect : {true, false}) {
            const double took = onThreads(clients, count, [&] {
                return exchangeWith(server.port(), isDirect, exchangeBytes) == expected;
            });
            if (took < 0) {
                state.SkipWithError("an exchange failed");
                return std::nullopt;
            }
            seconds[isDirect ? 0 : 1] += took;
        }
    }
    return seconds;
}

void connectionRate(benchmark::State& state) {
    Lab* lab = Lab::orSkip(state);
    if (!lab) return;
    const auto clients = static_cast<int>(state.range(0));
    constexpr int perClient = 50;
    const auto seconds = alternatePaths(state, *lab->exchange, clients, perClient, exchangeBytes);
    if (!seconds) return;
    const double connections = static_cast<double>(state.iterations()) * clients * perClient;
    state.counters["direct_per_s"] = connections / (*seconds)[0];
    state.counters["host_per_s"] = connections / (*seconds)[1];
    state.counters["host_to_direct"] = (*seconds)[0] / (*seconds)[1];
}

void transfer(benchmark::State& state) {
    Lab* lab = Lab::orSkip(state);
    if (!lab) return;
    const auto streams = static_cast<int>(state.range(0));
    const auto seconds = alternatePaths(state, *lab->transfer, streams, 1, transferBytes);
    if (!seconds) return;
    const double bytes =
        static_cast<double>(state.iterations()) * streams * static_cast<double>(transferBytes);
    for (const auto& [name, index] : {std::pair{"direct_bytes_per_s", 0}, std::pair{"host_bytes_per_s", 1}}) {
        state.counters[name] = benchmark::Counter(bytes / (*seconds)[index], benchmark::Counter::kDefaults,
                                                  benchmark::Counter::kIs1024);
    }
    state.counters["host_to_direct"] = (*seconds)[0] / (*seconds)[1];
}

// The part of a redirected connection's cost that finds the process behind it: the socket through
// the kernel's socket diagnostics, then the process the kernel's records name for it (range(1) 1),
// or, as without records, the process found holding it in /proc (range(1) 0). Each lookup is for a
// new connection, as the host's are, while `range(0)` other connections stay open in this process.
void ownerLookup(benchmark::State& state) {
    Lab* lab = Lab::orSkip(state);
    if (!lab) return;
    FileDescriptor server = test::boundSocket(AF_INET, SOCK_STREAM);
    ::listen(server.get(), 4096);
    const uint16_t port = test::localAddress(server.get()).port();
    std::vector<FileDescriptor> open;
    for (int64_t index = 0; index < state.range(0); ++index) {
        open.push_back(test::connectedSocket(AF_INET, port, bypassMark));
        open.emplace_back(::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!open.back() || !open[open.size() - 2]) {
            state.SkipWithError("the open connections could not be made");
            return;
        }
    }
    SocketOwnerLookup lookup(lab->processes, state.range(1) != 0 ? &lab->records : nullptr);
    bench::PerCallTimes times(static_cast<size_t>(state.max_iterations));
    for (auto _ : state) {
        FileDescriptor client = test::connectedSocket(AF_INET, port, bypassMark);
        FileDescriptor accepted(::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
        const SocketOwnerLookup::Connection connection{FilterFlow::tcp,
                                                       test::localAddress(client.get()).endpoint(),
                                                       test::peerAddress(client.get()).endpoint()};
        if (!times.time([&] { return lookup.owner(connection).value_or(SocketOwner{}).process.has_value(); })) {
            state.SkipWithError("the owner was not found");
            break;
        }
    }
    times.report(state);
}

// Fixed counts keep the closed connections of one run well within the namespace's ports.
BENCHMARK(ownerLookup)
    ->ArgsProduct({{0, 2000}, {0, 1}})
    ->ArgNames({"open", "records"})
    ->Iterations(2000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(connectionLatency)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(connectionRate)->Arg(64)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(transfer)->Arg(1)->Arg(16)->Iterations(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
