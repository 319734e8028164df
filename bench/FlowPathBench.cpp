// The flow path as the host drives it, through the provider over a runtime of its own: a new flow
// of a process whose identity is cached and whose host name the system gives (decided, recorded
// as an event, its info line off); peeking at a real ClientHello (517 and 1,916 bytes) and at a
// QUIC Initial; and a DNS answer parsed and recorded into the DNS cache. Each reports the spread
// of single calls. Rules hold one block rule, so decisions walk the real index.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "TovrinCore/rules/Rule.h"
#include "TovrinCore/rules/RuleSet.h"
#include "TovrinFilter/FilterDataProvider.h"
#include "TovrinPlatform/AuditToken.h"
#include "TovrinPlatform/BundleSettings.h"
#include "TovrinPlatform/LinuxFileSystem.h"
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
#include "bench/TestDataFiles.h"

namespace {

using namespace tovrin;

constexpr size_t samples = 200000;

// A provider over a runtime in a temporary folder; everything queued waits for the bench.
struct FlowPath {
    FlowPath() {
        RuleSet rules;
        rules.rules.push_back(Rule(std::nullopt, std::nullopt, "blocked.example", std::nullopt, std::nullopt,
                                   RuleAction::block, std::nullopt, std::nullopt));
        runtime.replaceRules(rules, std::nullopt);
        const AuditToken::Bytes bytes = AuditToken::make(501, 100, 1);
        token.assign(bytes.begin(), bytes.end());
        runtime.identities().store(AppIdentity(AppIdentity::Signer::team("ABCDE12345"), "com.example.app"),
                                   *ProcessKey::fromAuditToken(token));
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
    std::vector<uint8_t> token;
};

// Times call over the ring of flows, again and again; the consumer folds the events between
// rounds, untimed.
template <class Call>
void timeOverRing(benchmark::State& state, FlowPath& path, const std::vector<FilterFlowRef>& flows,
                  Call call) {
    bench::PerCallTimes times(samples);
    size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(times.time([&] { return call(flows[next]); }));
        if (++next == flows.size()) {
            next = 0;
            state.PauseTiming();
            path.settle();
            state.ResumeTiming();
        }
    }
    times.report(state);
}

void newFlowOfAKnownApp(benchmark::State& state) {
    FlowPath path;
    std::vector<FilterFlowRef> flows;
    for (int i = 0; i < 1024; ++i) {
        flows.push_back(FilterFlowBuilder()
                            .remoteAddress("192.0.2." + std::to_string(i % 250), 443)
                            .remoteHostname(i % 8 == 0 ? "www.blocked.example"
                                                       : "host" + std::to_string(i) + ".example.com")
                            .appToken(path.token)
                            .build());
    }
    timeOverRing(state, path, flows,
                 [&](const FilterFlowRef& flow) { return path.provider.handleNewFlow(flow); });
}
BENCHMARK(newFlowOfAKnownApp);

void peek(benchmark::State& state, const std::vector<uint8_t>& bytes, bool udp) {
    FlowPath path;
    std::vector<FilterFlowRef> flows;
    for (int i = 0; i < 1024; ++i) {
        FilterFlowBuilder builder;
        if (udp) builder.udp();
        flows.push_back(builder.remoteAddress("192.0.2.10", 443).appToken(path.token).build());
    }
    timeOverRing(state, path, flows,
                 [&](const FilterFlowRef& flow) { return path.provider.handleOutboundData(flow, 0, bytes); });
    state.counters["bytes"] = static_cast<double>(bytes.size());
}

void peekClientHello(benchmark::State& state) {
    peek(state, bench::readTestData("tls/clienthello-curl.bin"), false);
}
BENCHMARK(peekClientHello);

void peekLargeClientHello(benchmark::State& state) {
    peek(state, bench::readTestData("tls/clienthello-openssl-large.bin"), false);
}
BENCHMARK(peekLargeClientHello);

void peekQUICInitial(benchmark::State& state) {
    peek(state, bench::readHexTestData("rfc9001-client-initial.hex"), true);
}
BENCHMARK(peekQUICInitial);

// The answer read on the callback and its record into the cache by the task it starts.
void dnsAnswer(benchmark::State& state) {
    FlowPath path;
    const std::vector<uint8_t> answer = bench::readTestData("dns/multi-a.bin");
    const FilterFlowRef flow = FilterFlowBuilder().udp().remoteAddress("192.0.2.53", 53).build();
    bench::PerCallTimes times(samples);
    for (auto _ : state) {
        times.time([&] {
            benchmark::DoNotOptimize(path.provider.handleInboundData(flow, 0, answer));
            return path.scheduler.runReady();
        });
    }
    times.report(state);
}
BENCHMARK(dnsAnswer);

}  // namespace
