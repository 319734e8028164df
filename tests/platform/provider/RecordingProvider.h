#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "TovrinPlatform/provider/ContentFilterProvider.h"
#include "TovrinPlatform/provider/ProviderHost.h"

namespace tovrin::test {

// A provider for host tests: it applies its settings when started, answers every callback with
// what its behaviour functions say, and records every call, in order.
class RecordingProvider final : public ContentFilterProvider {
  public:
    using Bytes = std::vector<uint8_t>;

    struct Call {
        enum class Kind { newFlow, outbound, outboundComplete, inbound, report };
        Kind kind;
        FilterFlowRef flow;
        int64_t offset = 0;
        Bytes bytes;
        FilterReport report;
    };

    explicit RecordingProvider(ProviderHost& host,
                               FilterSettings settings = FilterSettings::everyOutboundFlow())
        : host_(host), settings_(std::move(settings)) {}

    // Behaviour; by default outbound bytes are peeked at and the first chunk allows the flow with
    // reports, and inbound bytes are passed and peeked at again.
    std::function<NewFlowVerdict(const FilterFlowRef&)> onNewFlow = [](const FilterFlowRef&) {
        return NewFlowVerdict::peekOutbound(4096);
    };
    std::function<DataVerdict(const FilterFlowRef&, int64_t, std::span<const uint8_t>)> onOutbound =
        [](const FilterFlowRef&, int64_t, std::span<const uint8_t>) {
            return DataVerdict::allow().reporting();
        };
    std::function<DataVerdict(const FilterFlowRef&, int64_t, std::span<const uint8_t>)> onInbound =
        [](const FilterFlowRef&, int64_t, std::span<const uint8_t> bytes) {
            return DataVerdict::passPeek(bytes.size(), 4096);
        };
    std::function<DataVerdict(const FilterFlowRef&)> onOutboundComplete = [](const FilterFlowRef&) {
        return DataVerdict::allow();
    };
    // Reported to the start completion instead of the host's answer.
    std::optional<ProviderError> startError;
    // Runs when the filter is started, before it applies its settings: while the host starts.
    std::function<void()> beforeStart;

    void startFilter(StartCompletion completion) override {
        if (beforeStart) beforeStart();
        host_.apply(settings_,
                    [this, completion = std::move(completion)](std::optional<ProviderError> error) mutable {
                        completion(startError ? startError : error);
                    });
    }
    void stopFilter(ProviderStopReason reason, StopCompletion completion) override {
        {
            std::lock_guard lock(mutex_);
            stopReason_ = reason;
        }
        completion();
    }
    NewFlowVerdict handleNewFlow(const FilterFlowRef& flow) override {
        record({Call::Kind::newFlow, flow, 0, {}, {}});
        return onNewFlow(flow);
    }
    DataVerdict handleOutboundData(const FilterFlowRef& flow, int64_t offset,
                                   std::span<const uint8_t> bytes) override {
        record({Call::Kind::outbound, flow, offset, Bytes(bytes.begin(), bytes.end()), {}});
        return onOutbound(flow, offset, bytes);
    }
    DataVerdict handleOutboundDataComplete(const FilterFlowRef& flow) override {
        record({Call::Kind::outboundComplete, flow, 0, {}, {}});
        return onOutboundComplete(flow);
    }
    DataVerdict handleInboundData(const FilterFlowRef& flow, int64_t offset,
                                  std::span<const uint8_t> bytes) override {
        record({Call::Kind::inbound, flow, offset, Bytes(bytes.begin(), bytes.end()), {}});
        return onInbound(flow, offset, bytes);
    }
    void handleReport(const FilterReport& report) override {
        record({Call::Kind::report, report.flow, 0, {}, report});
    }

    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // The calls about one flow, or of one kind about it.
    std::vector<Call> callsOf(const FilterFlowRef& flow,
                              std::optional<Call::Kind> kind = std::nullopt) const {
        std::vector<Call> selected;
        for (const Call& call : calls()) {
            if (call.flow == flow && (!kind || call.kind == *kind)) selected.push_back(call);
        }
        return selected;
    }
    // The flows handed over, in order.
    std::vector<FilterFlowRef> flows() const {
        std::vector<FilterFlowRef> flows;
        for (const Call& call : calls()) {
            if (call.kind == Call::Kind::newFlow) flows.push_back(call.flow);
        }
        return flows;
    }
    std::optional<ProviderStopReason> stopReason() const {
        std::lock_guard lock(mutex_);
        return stopReason_;
    }

  private:
    void record(Call call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }

    ProviderHost& host_;
    FilterSettings settings_;
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::optional<ProviderStopReason> stopReason_;
};

}  // namespace tovrin::test
