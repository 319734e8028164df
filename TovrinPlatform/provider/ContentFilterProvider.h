#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include <absl/functional/any_invocable.h>

#include "TovrinPlatform/provider/DataVerdict.h"
#include "TovrinPlatform/provider/FilterFlow.h"
#include "TovrinPlatform/provider/FilterReport.h"
#include "TovrinPlatform/provider/NewFlowVerdict.h"
#include "TovrinPlatform/provider/ProviderError.h"
#include "TovrinPlatform/provider/ProviderStopReason.h"

namespace tovrin {

// The filter's side of the content filter: the calls a ProviderHost makes. A host may call the
// flow callbacks from several threads at once for different flows; for one flow each data call
// follows the verdict that asked for its bytes.
//
// The data a host shows follows the verdicts: after a new-flow verdict that filters a direction,
// the host calls the data callback of that direction with the direction's bytes from offset 0 up
// to the peek size, as they arrive, each call with the bytes not shown before and the offset of
// its first byte in the direction's stream; a data verdict then moves the window (see
// DataVerdict). Each UDP datagram is shown whole. A live host shows the inbound bytes of a TCP
// lookup (a flow to port 53 whose sending process is the system resolver) one whole DNS message at
// a time, its two-byte length included, however long, and passes none of it before. An offset
// beyond what was shown means the host lost bytes in between. An allow or drop verdict ends all
// data calls of the flow.
class ContentFilterProvider {
  public:
    using StartCompletion = absl::AnyInvocable<void(std::optional<ProviderError>)>;
    using StopCompletion = absl::AnyInvocable<void()>;

    virtual ~ContentFilterProvider() = default;

    // Starts filtering: the provider applies its settings through the host and calls completion,
    // exactly once, when they are applied or failed. It may return before.
    virtual void startFilter(StartCompletion completion) = 0;
    // Stops filtering; completion runs once the provider is done, possibly on another thread.
    virtual void stopFilter(ProviderStopReason reason, StopCompletion completion) = 0;

    virtual NewFlowVerdict handleNewFlow(const FilterFlowRef& flow) = 0;
    virtual DataVerdict handleOutboundData(const FilterFlowRef& flow, int64_t offset,
                                           std::span<const uint8_t> bytes) = 0;
    // The flow's outbound side ended while the provider still wanted to see its bytes.
    virtual DataVerdict handleOutboundDataComplete(const FilterFlowRef& flow) = 0;
    virtual DataVerdict handleInboundData(const FilterFlowRef& flow, int64_t offset,
                                          std::span<const uint8_t> bytes) = 0;
    virtual void handleReport(const FilterReport& report) = 0;
};

}  // namespace tovrin
