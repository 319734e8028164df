// The capture replay's own work, without the filter: packets read, decoded and put together into
// flows, the first bytes shown and reports made, with a provider that answers at once. Traffic of
// 10,000 flows: four of five are TLS connections (handshake, a 517-byte ClientHello, a reply, more
// data, FINs), one of five a DNS lookup and its answer. Items are flows.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "TovrinPlatform/CaptureFile.h"
#include "TovrinPlatform/CaptureReplayHost.h"
#include "TovrinPlatform/testing/CaptureFileWriter.h"
#include "TovrinPlatform/testing/PacketBuilder.h"
#include "TovrinPlatform/testing/TCPConversation.h"
#include "TovrinPlatform/testing/TemporaryFolder.h"

namespace {

using namespace tovrin;
using Bytes = std::vector<uint8_t>;

constexpr int flowCount = 10000;

Bytes testData(const char* name) {
    const auto path = std::filesystem::path(__FILE__).parent_path() / "../tests/data" / name;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("missing " + path.string());
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Traffic {
    std::vector<std::pair<double, Bytes>> packets;
};

const Traffic& traffic() {
    static const Traffic made = [] {
        const Bytes hello = testData("tls/clienthello-curl.bin");
        const Bytes query = testData("dns/query-www-a.bin");
        const Bytes answer = testData("dns/multi-a.bin");
        const Bytes reply(1400, 'r'), more(600, 'm');
        const PacketBuilder builder;
        Traffic traffic;
        double time = 0;
        auto add = [&](Bytes frame) { traffic.packets.emplace_back(time += 0.0001, std::move(frame)); };
        for (int i = 0; i < flowCount; ++i) {
            const std::string local =
                "10.0." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250 + 1);
            const uint16_t port = static_cast<uint16_t>(20000 + i % 40000);
            if (i % 5 == 4) {
                const PacketBuilder::Endpoint from{local, port}, resolver{"192.0.2.53", 53};
                add(builder.udp(from, resolver, query));
                add(builder.udp(resolver, from, answer));
                continue;
            }
            const TCPConversation tcp(builder, {local, port}, {"192.0.2.10", 443}, 1000u * i, 7u * i);
            add(tcp.syn());
            add(tcp.synAck());
            add(tcp.ack());
            add(tcp.client(0, hello));
            add(tcp.server(0, reply));
            add(tcp.client(hello.size(), more));
            add(tcp.clientFin(hello.size() + more.size()));
            add(tcp.serverFin(reply.size()));
        }
        return traffic;
    }();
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
