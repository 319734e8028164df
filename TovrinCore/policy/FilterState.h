#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "TovrinCore/organization/OrganizationPolicy.h"
#include "TovrinCore/policy/CompiledBlocklists.h"
#include "TovrinCore/policy/RuleSnapshot.h"
#include "TovrinCore/rules/RuleSet.h"
#include "TovrinCore/values/AtomicSnapshot.h"
#include "TovrinCore/values/Date.h"

namespace tovrin {

// The versioned holder of the three inputs of the rule index (the user's rule set, the compiled
// blocklists, the organization's policy) and of the snapshot compiled from them. The flow path
// reads the published snapshot with one atomic load and never waits; writers replace one input
// at a time under one lock, and every accepted write ends by compiling and publishing a new
// snapshot, so flows are always decided by one whole, consistent snapshot.
class FilterState final {
  public:
    struct Versioned {
        RuleSet rules;
        uint64_t revision = 0;
    };

    struct SetResult {
        enum class Kind { saved, conflict, notSaved };

        Kind kind = Kind::notSaved;
        uint64_t revision = 0;  // only for saved

        static SetResult saved(uint64_t revision) { return SetResult{Kind::saved, revision}; }
        static SetResult conflict() { return SetResult{Kind::conflict, 0}; }
        static SetResult notSaved() { return SetResult{Kind::notSaved, 0}; }

        friend bool operator==(const SetResult&, const SetResult&) = default;
    };

    // Persists a rule set; true when it was saved. It runs under the writers' lock, so it must
    // not call a writer of the same state.
    using SaveHook = std::function<bool(const RuleSet&)>;

    // Rules that expired while the filter was stopped leave memory at once; the hook is not
    // called, so they leave the file with the next save.
    FilterState(RuleSet stored, AppIdentitySet protectedApps, AppIdentitySet ownApps, Date now,
                SaveHook save);

    FilterState(const FilterState&) = delete;
    FilterState& operator=(const FilterState&) = delete;

    const AtomicSnapshot<RuleSnapshot>& rules() const { return rules_; }
    const AtomicSnapshot<Versioned>& versioned() const { return versioned_; }
    const AtomicSnapshot<CompiledBlocklists>& lists() const { return lists_; }
    const AtomicSnapshot<std::optional<OrganizationPolicy>>& policy() const { return policy_; }

    RuleSet ruleSet() const { return versioned_.load()->rules; }
    // A policy is present and it blocks everything or does not allow user rules.
    bool userRulesAreLocked() const;

    // Replaces the rule set when the revision still matches (none: no check) and the hook saved
    // it; expired rules are removed first.
    SetResult setRules(RuleSet ruleSet, std::optional<uint64_t> ifRevision, Date now);
    // Removes expired rules, even while the policy locks the user's rules; true when any were
    // removed and the reduced set was saved.
    bool removeExpired(Date now);
    // Always recompiles, even for lists equal to the current ones.
    void setLists(CompiledBlocklists lists);
    // False, with nothing changed, when the policy equals the current one.
    bool setPolicy(std::optional<OrganizationPolicy> policy);

  private:
    // Holds `writers` for one write, and catches a writer called from inside another on the same
    // thread (a save hook that writes back), which would otherwise deadlock on the lock.
    class WriteScope {
      public:
        explicit WriteScope(FilterState& state);
        ~WriteScope();
        WriteScope(const WriteScope&) = delete;
        WriteScope& operator=(const WriteScope&) = delete;

      private:
        FilterState& state_;
    };

    // Compiles the current inputs and publishes the result. Always under the lock.
    void rebuildSnapshot();

    AtomicSnapshot<RuleSnapshot> rules_;
    AtomicSnapshot<Versioned> versioned_;
    AtomicSnapshot<CompiledBlocklists> lists_;
    AtomicSnapshot<std::optional<OrganizationPolicy>> policy_;
    std::shared_ptr<const AppIdentitySet> protectedApps_;
    std::shared_ptr<const AppIdentitySet> ownApps_;
    SaveHook save_;
    std::mutex writers_;
    std::atomic<std::thread::id> writerThread_{};
    // The compiled form of the policy in `policy_`, reused by every rebuild until the policy
    // changes. Written only under the lock.
    std::shared_ptr<const RuleSnapshot::CompiledPolicy> compiledPolicy_;
};

}  // namespace tovrin
