// Feeds packets to the capture replay: link, IP, TCP and UDP headers, flows and TCP reassembly,
// with a provider whose verdicts vary and which checks what it is shown: each direction's bytes in
// order (never the same offset twice), nothing after a flow was allowed or dropped, byte counts
// that never go back, nothing after a flow closed.
//
// Input: byte 0 picks the link layer, byte 1 the provider's habits; then packets, each a 2-byte
// big-endian length, one byte of how many more bytes the wire carried than were captured, and the
// captured bytes. Packets are 0.5 s apart.
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>

#include "TovrinPlatform/replay/CaptureReplayHost.h"
#include "fuzz/support/CapturedPacketFeed.h"

using namespace tovrin;

namespace {

class CheckingProvider final : public ContentFilterProvider {
  public:
    CheckingProvider(ProviderHost& host, uint8_t habits) : host_(host), habits_(habits) {}

    void startFilter(StartCompletion completion) override {
        host_.apply(FilterSettings::everyOutboundFlow(), std::move(completion));
    }
    void stopFilter(ProviderStopReason, StopCompletion completion) override { completion(); }

    NewFlowVerdict handleNewFlow(const FilterFlowRef& flow) override {
        Seen& seen = flows_[flow->identifier];
        if (seen.started) __builtin_trap();
        seen.started = true;
        switch ((habits_ >> (2 * (count_++ % 4))) & 3) {
            case 0:
                return NewFlowVerdict::peekOutbound(64);
            case 1:
                return NewFlowVerdict::filterData(true, 64, true, 64).reporting();
            case 2:
                host_.resumeFlow(flow, NewFlowVerdict::peekOutbound(16));  // before the pause, as a race may
                return NewFlowVerdict::pause();
            default:
                seen.decided = true;
                return count_ % 2 ? NewFlowVerdict::drop() : NewFlowVerdict::allow().reporting();
        }
    }
    DataVerdict handleOutboundData(const FilterFlowRef& flow, int64_t offset,
                                   std::span<const uint8_t> bytes) override {
        Seen& seen = shown(flow, Side::outbound, offset, bytes);
        if (seen.outboundEnd <= 300)
            return DataVerdict::passPeek(0, static_cast<uint64_t>(seen.outboundEnd) + 1);
        seen.decided = true;
        return (habits_ & 1) ? DataVerdict::drop() : DataVerdict::allow().reporting();
    }
    DataVerdict handleOutboundDataComplete(const FilterFlowRef& flow) override {
        Seen& seen = flows_[flow->identifier];
        if (seen.decided || seen.closed) __builtin_trap();
        seen.decided = true;
        return DataVerdict::allow().reporting();
    }
    DataVerdict handleInboundData(const FilterFlowRef& flow, int64_t offset,
                                  std::span<const uint8_t> bytes) override {
        shown(flow, Side::inbound, offset, bytes);
        return DataVerdict::passPeek(bytes.size(), 64);
    }
    void handleReport(const FilterReport& report) override {
        Seen& seen = flows_[report.flow->identifier];
        if (seen.closed || report.bytesInboundCount < seen.in || report.bytesOutboundCount < seen.out)
            __builtin_trap();
        seen.in = report.bytesInboundCount;
        seen.out = report.bytesOutboundCount;
        seen.closed = report.event == FilterReport::Event::flowClosed;
    }

  private:
    struct Seen {
        bool started = false, decided = false, closed = false;
        int64_t outboundEnd = 0, inboundEnd = 0;
        uint64_t in = 0, out = 0;
    };
    enum class Side { outbound, inbound };

    Seen& shown(const FilterFlowRef& flow, Side side, int64_t offset, std::span<const uint8_t> bytes) {
        Seen& seen = flows_[flow->identifier];
        int64_t& end = side == Side::outbound ? seen.outboundEnd : seen.inboundEnd;
        if (!seen.started || seen.decided || seen.closed || offset < end || bytes.empty()) __builtin_trap();
        end = offset + static_cast<int64_t>(bytes.size());
        return seen;
    }

    ProviderHost& host_;
    uint8_t habits_;
    unsigned count_ = 0;
    std::map<UUID, Seen> flows_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    CaptureReplayOptions options;
    options.pauseLimit = 0;
    options.udpIdleTimeout = 2;
    options.statisticsInterval = 1;
    options.reassembly = {.heldSegments = 8, .heldBytes = 2048};
    options.heldBytesPerDirection = 1024;
    options.appTokensByLocalPort[1] = std::vector<uint8_t>(32, 1);
    options.resolverToken = std::vector<uint8_t>(32, 0x53);
    CaptureReplayHost host(options);
    CheckingProvider provider(host, data[1]);
    host.begin(provider);
    fuzz::feedPackets(host, fuzz::linkLayerOf(data[0]), std::span<const uint8_t>(data + 2, size - 2), [] {});
    host.end();
    return 0;
}
