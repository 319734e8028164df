#pragma once

#include <optional>

#include <absl/functional/any_invocable.h>

#include "TovrinPlatform/provider/FilterConfiguration.h"
#include "TovrinPlatform/provider/FilterFlow.h"
#include "TovrinPlatform/provider/FilterSettings.h"
#include "TovrinPlatform/provider/NewFlowVerdict.h"
#include "TovrinPlatform/provider/Observation.h"
#include "TovrinPlatform/provider/ProviderError.h"

namespace tovrin {

// What runs the filter's provider: the system's side of the content filter. It hands the provider
// flows, their bytes and reports (see ContentFilterProvider) and offers the provider these calls.
// A provider takes its host by reference when it is made.
//
// Hosts: CaptureReplayHost, which replays a capture file; LiveRedirectHost, which filters the live
// traffic of a network namespace; the test double FakeProviderHost.
class ProviderHost {
  public:
    using Completion = absl::AnyInvocable<void(std::optional<ProviderError>)>;
    using ConfigurationHandler = absl::AnyInvocable<void(const FilterConfiguration&)>;

    virtual ~ProviderHost() = default;

    // Installs the filter's settings. Returns at once; the completion runs later, exactly once,
    // with the error when the settings could not be applied. No flow is handed over before.
    virtual void apply(FilterSettings settings, Completion completion) = 0;

    // Gives a paused flow its verdict; may be called from any thread. A host ignores a resume of a
    // flow that is not paused, among them flows it already closed and flows resumed before.
    virtual void resumeFlow(const FilterFlowRef& flow, NewFlowVerdict verdict) = 0;

    // The filter's configuration now.
    virtual FilterConfiguration filterConfiguration() const = 0;
    // Calls the handler at once with the current configuration, on this thread, then after every
    // change on the thread that changed it, while the returned Observation lives.
    virtual Observation observeConfiguration(ConfigurationHandler handler) = 0;
};

}  // namespace tovrin
