// The flow path as the host drives it, through the provider over a runtime of its own whose rule
// index is of realistic size (the lists, rules and policy of DecideBench: 8 lists of 125,000
// names, 1,064 rules over 100 apps with per-app lists, a policy of 100,000 domains). Measured: a
// new flow of a process whose identity is cached and whose host name the system gives, over
// 200,000 distinct flows each handled once (hosts in DecideBench's mix, distinct addresses, 121
// apps and unidentified flows; decided, recorded as an event, its info line off); peeking at a
// real ClientHello (517 and 1,916 bytes; the first also with a name nothing blocks), with the look
// at its server's first answer (a ServerHello) that decides an allowed TLS flow, and at a QUIC
// Initial; and a DNS answer parsed and
// recorded into the DNS cache. Each reports the spread of single calls.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "TovrinCore/policy/CompiledBlocklists.h"
#include "TovrinFilter/FilterDataProvider.h"
#include "TovrinPlatform/identity/AuditToken.h"
#include "TovrinPlatform/system/BundleSettings.h"
#include "TovrinPlatform/system/LinuxFileSystem.h"
#include "TovrinPlatform/testing/CapturingLogSink.h"
#include "TovrinPlatform/testing/FakeCodeSigning.h"
#include "TovrinPlatform/testing/FakeHttpsClient.h"
#include "TovrinPlatform/testing/FakeProcessInfo.h"
#include "TovrinPlatform/testing/FakeProviderHost.h"
#include "TovrinPlatform/testing/FilterFlowBuilder.h"
#include "TovrinPlatform/testing/ManualClock.h"
#include "TovrinPlatform/testing/ManualQueue.h"
#include "TovrinPlatform/testing/ManualScheduler.h"
#include "TovrinPlatform/testing/TemporaryFolder.h"
#include "bench/PerCallTimes.h"
#include "bench/RealisticIndex.h"
#include "bench/TestDataFiles.h"

namespace {

using namespace tovrin;

constexpr size_t samples = 200000;

// The realistic index's lists, compiled once for every runtime of the process.
const CompiledBlocklists& compiledLists() {
    static const CompiledBlocklists lists(bench::world().lists);
    return lists;
}

// The apps of the flows: DecideBench's 120 team-signed apps and one Apple app.
constexpr size_t cachedApps = bench::appCount + 21;

AppIdentity cachedApp(size_t i) {
    return i + 1 < cachedApps ? bench::appNumber(i) : AppIdentity(AppIdentity::Signer::apple(), "com.apple.Safari");
}

// A provider over a runtime in a temporary folder with the realistic index installed and the
// apps' identities cached (the process of app i is pid 1000 + i); everything queued waits for the
// bench.
struct FlowPath {
    FlowPath() {
        const bench::World& world = bench::world();
        runtime.state().setLists(compiledLists());
        runtime.state().setPolicy(world.policy);
        runtime.replaceRules(world.ruleSet(1'000, 1), std::nullopt);
        for (size_t i = 0; i < cachedApps; ++i) {
            const AuditToken::Bytes bytes = AuditToken::make(501, static_cast<uint32_t>(1000 + i), 1);
            tokens.emplace_back(bytes.begin(), bytes.end());
            runtime.identities().store(cachedApp(i), *ProcessKey::fromAuditToken(tokens.back()));
        }
        token = tokens.front();
    }
    // Lets the consumer fold the events, untimed, so the stream does not overflow.
    void settle() { scheduler.runReady(); }

    TemporaryFolder folder;
    LinuxFileSystem files;
    ApplicationSupport storage{files, folder.path()};
    CapturingLogSink sink;
    LogHandles log{sink};
    BundleSettings bundle;
    ManualQueue listQueue;
    ManualQueue identityQueue;
    FakeHttpsClient https;
    ManualClock clock;
    ManualScheduler scheduler{clock};
    FilterRuntime runtime{FilterRuntime::Platform{clock, listQueue, scheduler, log, storage, bundle, https}};
    FakeProviderHost host;
    FakeCodeSigning signing;
    FakeProcessInfo processes;
    ProcessIdentityLookup lookup{signing, processes};
    FilterDataProvider provider{runtime, {host, identityQueue, scheduler, lookup}};
    std::vector<std::vector<uint8_t>> tokens;  // of app i at i
    std::vector<uint8_t> token;                // of app 0
};

// Times call over the flows in turn, again from the first after the last; the consumer folds the
// events after every 1,024 calls, untimed, as its own thread would between them.
template <class Call>
void timeOverRing(benchmark::State& state, FlowPath& path, const std::vector<FilterFlowRef>& flows,
                  Call call) {
    bench::PerCallTimes times(samples);
    size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(times.time([&] { return call(flows[next]); }));
        if (++next == flows.size()) next = 0;
        if (next % 1024 == 0) {
            state.PauseTiming();
            path.settle();
            state.ResumeTiming();
        }
    }
    times.report(state);
}

constexpr size_t distinctFlows = samples;

// Each flow handled once: one in ten carries no app (unidentified), the others one of the cached
// apps; the host names are DecideBench's mix (a few flows without one go by address alone), and
// no two flows share an address.
void newFlowOfAKnownApp(benchmark::State& state) {
    FlowPath path;
    std::mt19937_64 random(29);
    std::vector<FilterFlowRef> flows;
    flows.reserve(distinctFlows);
    for (std::string& host : bench::mixedHosts(distinctFlows, 27)) {
        const auto n = static_cast<uint32_t>(flows.size());
        FilterFlowBuilder builder;
        builder.remoteAddress(IPAddress::v4(0x0A000000u + n * 7 + 1).description(), random() % 4 ? 443 : 8443);
        if (!host.empty()) builder.remoteHostname(std::move(host));
        if (random() % 10) builder.appToken(path.tokens[random() % cachedApps]);
        flows.push_back(builder.build());
    }
    std::shuffle(flows.begin(), flows.end(), random);
    timeOverRing(state, path, flows,
                 [&](const FilterFlowRef& flow) { return path.provider.handleNewFlow(flow); });
    state.counters["flows"] = static_cast<double>(flows.size());
}
BENCHMARK(newFlowOfAKnownApp)->Iterations(distinctFlows);

void peek(benchmark::State& state, const std::vector<uint8_t>& bytes, bool udp) {
    FlowPath path;
    std::vector<FilterFlowRef> flows;
    for (int i = 0; i < 1024; ++i) {
        FilterFlowBuilder builder;
        if (udp) builder.udp();
        flows.push_back(builder.remoteAddress("192.0.2.10", 443).appToken(path.token).build());
    }
    // A TLS 1.2 ServerHello record: a TLS flow is decided once its server's answer is read.
    std::vector<uint8_t> serverHello = {22, 3, 3, 0, 42, 2, 0, 0, 38, 3, 3};
    serverHello.insert(serverHello.end(), 32, 0x5A);
    serverHello.insert(serverHello.end(), {0, 0x13, 0x01, 0});
    double answered = 0;
    timeOverRing(state, path, flows, [&](const FilterFlowRef& flow) {
        DataVerdict verdict = path.provider.handleOutboundData(flow, 0, bytes);
        // As a host would: the server's answer is shown only while the filter looks at the flow.
        if (!udp && std::holds_alternative<DataVerdict::PassPeek>(verdict.action)) {
            verdict = path.provider.handleInboundData(flow, 0, serverHello);
            ++answered;
        }
        return verdict;
    });
    state.counters["bytes"] = static_cast<double>(bytes.size());
    // The share of flows decided on their server's answer rather than on their first bytes.
    state.counters["answered"] = answered / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
}

void peekClientHello(benchmark::State& state) {
    peek(state, bench::readTestData("tls/clienthello-curl.bin"), false);
}
BENCHMARK(peekClientHello);

// The same ClientHello naming a host no list or rule holds, so that the flow is allowed and
// decided on its server's answer.
void peekAllowedClientHello(benchmark::State& state) {
    std::vector<uint8_t> hello = bench::readTestData("tls/clienthello-curl.bin");
    const std::string named = "www.example.org";
    const std::string unlisted = "zz.unlisted.zzz";
    const auto at = std::search(hello.begin(), hello.end(), named.begin(), named.end());
    if (at == hello.end()) throw std::runtime_error("the ClientHello names no www.example.org");
    std::copy(unlisted.begin(), unlisted.end(), at);
    peek(state, hello, false);
}
BENCHMARK(peekAllowedClientHello);

void peekLargeClientHello(benchmark::State& state) {
    peek(state, bench::readTestData("tls/clienthello-openssl-large.bin"), false);
}
BENCHMARK(peekLargeClientHello);

void peekQUICInitial(benchmark::State& state) {
    peek(state, bench::readHexTestData("rfc9001-client-initial.hex"), true);
}
BENCHMARK(peekQUICInitial);

// The answer read on the callback, which records it into the cache before it returns.
void dnsAnswer(benchmark::State& state) {
    FlowPath path;
    const std::vector<uint8_t> answer = bench::readTestData("dns/multi-a.bin");
    const FilterFlowRef flow = FilterFlowBuilder().udp().remoteAddress("192.0.2.53", 53).build();
    bench::PerCallTimes times(samples);
    for (auto _ : state) {
        times.time([&] { return path.provider.handleInboundData(flow, 0, answer); });
    }
    times.report(state);
}
BENCHMARK(dnsAnswer);

}  // namespace
