#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "TovrinCore/values/SipHasher.h"
#include "TovrinCore/values/UUID.h"
#include "TovrinPlatform/provider/ContentFilterProvider.h"
#include "TovrinPlatform/provider/ObservedConfiguration.h"
#include "TovrinPlatform/provider/ProviderHost.h"

namespace tovrin {

// A provider host for tests, driven by hand: it keeps every settings application until the test
// completes it, records every resumeFlow (and whether a real host would have ignored it), and lets
// the test set the vendor configuration, which reaches observers on the test's thread. The test
// hands flows to the provider (through handNewFlow, which notes pause verdicts, or directly) and
// says which flows closed. Safe to use from several threads: a resume that arrives while the
// provider is still answering the new flow counts once the pause verdict is noted.
class FakeProviderHost final : public ProviderHost {
  public:
    struct Resume {
        FilterFlowRef flow;
        NewFlowVerdict verdict;
        // The flow was not paused (never paused, closed, or resumed before): a host ignores it.
        bool ignored = false;
    };

    FakeProviderHost() = default;

    void apply(FilterSettings settings, Completion completion) override;
    void resumeFlow(const FilterFlowRef& flow, NewFlowVerdict verdict) override;
    FilterConfiguration filterConfiguration() const override { return configuration_.current(); }
    Observation observeConfiguration(ConfigurationHandler handler) override {
        return configuration_.observe(std::move(handler));
    }

    // Every settings value applied so far, in order.
    std::vector<FilterSettings> appliedSettings() const;
    // Applications whose completion has not run yet.
    size_t pendingApplications() const;
    // Runs the completion of the oldest pending application with the error (or none); false when
    // none is pending.
    bool completeApply(std::optional<ProviderError> error = std::nullopt);

    // Asks the provider for the flow's verdict, noting a pause verdict.
    NewFlowVerdict handNewFlow(ContentFilterProvider& provider, const FilterFlowRef& flow);
    // The provider answered this flow with a pause verdict: its first resume counts.
    void notePaused(const FilterFlowRef& flow);
    // The flow ended: a resume of it from now on is ignored.
    void closeFlow(const FilterFlowRef& flow);
    // Every resume so far, in the order they arrived.
    std::vector<Resume> resumes() const;

    void setVendorConfiguration(std::optional<PropertyListValue::Dictionary> vendorConfiguration);
    size_t configurationObservers() const { return configuration_.observerCount(); }

  private:
    struct Arrival {
        FilterFlowRef flow;
        NewFlowVerdict verdict;
        uint64_t sequence;
    };

    mutable std::mutex mutex_;
    std::vector<FilterSettings> applied_;
    std::deque<Completion> pending_;
    absl::flat_hash_set<UUID, KeyedHash> paused_;
    absl::flat_hash_map<UUID, uint64_t, KeyedHash> closedAt_;
    std::vector<Arrival> arrivals_;
    uint64_t nextSequence_ = 0;
    ObservedConfiguration configuration_;
};

}  // namespace tovrin
