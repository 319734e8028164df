/*
 * Stands in for the host by recording. Settings applications queue their completions until
 * completeApply runs them, and resumes, pause notes and closes are logged. Resumes and closes draw
 * from one sequence counter, so resumes() can tell whether a flow closed before a given resume
 * arrived. Whether a resume is ignored is worked out only when resumes() is called, against the
 * pauses noted by then.
 */
#include "TovrinPlatform/testing/FakeProviderHost.h"

namespace tovrin {

void FakeProviderHost::apply(FilterSettings settings, Completion completion) {
    std::lock_guard lock(mutex_);
    applied_.push_back(std::move(settings));
    pending_.push_back(std::move(completion));
}

void FakeProviderHost::resumeFlow(const FilterFlowRef& flow, NewFlowVerdict verdict) {
    std::lock_guard lock(mutex_);
    arrivals_.push_back(Arrival{flow, std::move(verdict), nextSequence_++});
}

NewFlowVerdict FakeProviderHost::handNewFlow(ContentFilterProvider& provider, const FilterFlowRef& flow) {
    // Called with no lock held, so the provider may call resumeFlow from inside handleNewFlow.
    NewFlowVerdict verdict = provider.handleNewFlow(flow);
    if (std::holds_alternative<NewFlowVerdict::Pause>(verdict.action)) notePaused(flow);
    return verdict;
}

std::vector<FilterSettings> FakeProviderHost::appliedSettings() const {
    std::lock_guard lock(mutex_);
    return applied_;
}

size_t FakeProviderHost::pendingApplications() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

bool FakeProviderHost::completeApply(std::optional<ProviderError> error) {
    Completion completion;
    {
        std::lock_guard lock(mutex_);
        if (pending_.empty()) return false;
        completion = std::move(pending_.front());
        pending_.pop_front();
    }
    completion(std::move(error));
    return true;
}

void FakeProviderHost::notePaused(const FilterFlowRef& flow) {
    std::lock_guard lock(mutex_);
    paused_.insert(flow->identifier);
}

void FakeProviderHost::closeFlow(const FilterFlowRef& flow) {
    std::lock_guard lock(mutex_);
    // try_emplace keeps the first close, so closing a flow again does not move its cutoff later.
    closedAt_.try_emplace(flow->identifier, nextSequence_++);
}

std::vector<FakeProviderHost::Resume> FakeProviderHost::resumes() const {
    std::lock_guard lock(mutex_);
    std::vector<Resume> resumes;
    absl::flat_hash_set<UUID, KeyedHash> resumed;
    for (const Arrival& arrival : arrivals_) {
        bool ignored = true;
        // Example: a paused flow gets a resume at sequence 0, closeFlow at 1 and a resume at 2.
        // The first counts; the second is ignored because 1 < 2. A second resume of a still-open
        // flow is ignored as a repeat, and a null flow is always ignored.
        if (arrival.flow && paused_.contains(arrival.flow->identifier)) {
            const auto closed = closedAt_.find(arrival.flow->identifier);
            const bool closedBefore = closed != closedAt_.end() && closed->second < arrival.sequence;
            ignored = closedBefore || !resumed.insert(arrival.flow->identifier).second;
        }
        resumes.push_back(Resume{arrival.flow, arrival.verdict, ignored});
    }
    return resumes;
}

void FakeProviderHost::setVendorConfiguration(
    std::optional<PropertyListValue::Dictionary> vendorConfiguration) {
    configuration_.set(FilterConfiguration{std::move(vendorConfiguration)});
}

}  // namespace tovrin
