// The capture replay's own work, without the filter: packets read, decoded and put together into
// flows, the first bytes shown and reports made, with a provider that answers at once. The traffic
// of FilterProcessBench (bench/ReplayTraffic.h) for 10,000 flows: overlapping TLS connections with
// a real exchange's payloads, DNS lookups and QUIC connections of many short-header datagrams,
// each flow naming a host of its own. Items are flows.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "TovrinPlatform/replay/CaptureFile.h"
#include "TovrinPlatform/replay/CaptureReplayHost.h"
#include "TovrinPlatform/testing/CaptureFileWriter.h"
#include "TovrinPlatform/testing/TemporaryFolder.h"
#include "bench/ReplayTraffic.h"

namespace {

using namespace tovrin;

constexpr int flowCount = 10000;

using bench::Traffic;

const Traffic& traffic() {
    static const Traffic made = bench::makeTraffic(flowCount);
    return made;
}

// Peeks at every flow's first outbound bytes (and at the answers of lookups), allows on the first
// chunk with reports.
class AnsweringProvider final : public ContentFilterProvider {
  public:
    explicit AnsweringProvider(ProviderHost& host) : host_(host) {}
    void startFilter(StartCompletion completion) override {
        host_.apply(FilterSettings::everyOutboundFlow(), std::move(completion));
    }
    void stopFilter(ProviderStopReason, StopCompletion completion) override { completion(); }
    NewFlowVerdict handleNewFlow(const FilterFlowRef& flow) override {
        return flow->socketProtocol == FilterFlow::udp ? NewFlowVerdict::peekInbound(4096).reporting()
                                                       : NewFlowVerdict::peekOutbound(4096);
    }
    DataVerdict handleOutboundData(const FilterFlowRef&, int64_t, std::span<const uint8_t> bytes) override {
        benchmark::DoNotOptimize(bytes.data());
        return DataVerdict::allow().reporting();
    }
    DataVerdict handleOutboundDataComplete(const FilterFlowRef&) override { return DataVerdict::allow(); }
    DataVerdict handleInboundData(const FilterFlowRef&, int64_t, std::span<const uint8_t> bytes) override {
        return DataVerdict::passPeek(bytes.size(), 4096);
    }
    void handleReport(const FilterReport& report) override {
        benchmark::DoNotOptimize(report.bytesInboundCount);
    }

  private:
    ProviderHost& host_;
};

void replayFromMemory(benchmark::State& state) {
    const Traffic& packets = traffic();
    for (auto _ : state) {
        CaptureReplayHost host;
        AnsweringProvider provider(host);
        host.begin(provider);
        for (const auto& [time, frame] : packets.packets) {
            host.feed(LinkLayer::ethernet, CapturedPacket{time, frame, static_cast<uint32_t>(frame.size())});
        }
        host.end();
        if (host.summary().counts.passed != flowCount) state.SkipWithError("flows went missing");
    }
    state.SetItemsProcessed(state.iterations() * flowCount);
    state.counters["packets/s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * packets.packets.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(replayFromMemory)->Unit(benchmark::kMillisecond);

// The same traffic read from a pcap file through libpcap.
void replayFromFile(benchmark::State& state) {
    TemporaryFolder folder;
    const auto path = folder.path() / "traffic.pcap";
    {
        CaptureFileWriter writer(path, LinkLayer::ethernet);
        for (const auto& [time, frame] : traffic().packets) writer.write(time, frame);
    }
    for (auto _ : state) {
        CaptureReplayHost host;
        AnsweringProvider provider(host);
        host.replay(path, provider);
        if (host.summary().counts.passed != flowCount) state.SkipWithError("flows went missing");
    }
    state.SetItemsProcessed(state.iterations() * flowCount);
}
BENCHMARK(replayFromFile)->Unit(benchmark::kMillisecond);

}  // namespace
