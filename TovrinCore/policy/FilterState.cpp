/*
 * Holds the filter's rule set, blocklists and organization policy, and publishes a new compiled
 * RuleSnapshot after every accepted change. Each writer takes a WriteScope, which holds the
 * writers' mutex, so writers run one at a time and rebuildSnapshot always reads inputs that no
 * other writer is changing; readers only load the atomic snapshots. setRules and removeExpired
 * call the save hook before storing, so memory changes only after a successful save, and each
 * stored rule set gets the previous revision plus one.
 */
#include "TovrinCore/policy/FilterState.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "TovrinCore/values/AtomicCounter.h"

namespace tovrin {

namespace {

// A revision in 1 to 2^63 - 1, so that a client holding a revision from before a restart sees a
// mismatch, not a coincidence.
uint64_t randomRevision() {
    return AtomicCounter().current();
}

}  // namespace

FilterState::WriteScope::WriteScope(FilterState& state) : state_(state) {
#ifndef NDEBUG
    // The lock is not reentrant: a second lock on this thread would hang every writer forever.
    if (state_.writerThread_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
        std::fputs(
            "FilterState: a writer was called while this thread already holds the writers' lock "
            "(the save hook must not write the state)\n",
            stderr);
        std::abort();
    }
#endif
    state_.writers_.lock();
    // Set only after the lock is held and cleared before it is released, so a match on this thread
    // means this thread is already inside a write.
    state_.writerThread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

FilterState::WriteScope::~WriteScope() {
    state_.writerThread_.store(std::thread::id(), std::memory_order_relaxed);
    state_.writers_.unlock();
}

FilterState::FilterState(RuleSet stored, AppIdentitySet protectedApps, AppIdentitySet ownApps, Date now,
                         SaveHook save)
    : rules_(RuleSnapshot::empty()),
      versioned_(Versioned{}),
      lists_(CompiledBlocklists::empty()),
      policy_(std::optional<OrganizationPolicy>()),
      protectedApps_(std::make_shared<const AppIdentitySet>(std::move(protectedApps))),
      ownApps_(std::make_shared<const AppIdentitySet>(std::move(ownApps))),
      save_(std::move(save)),
      compiledPolicy_(std::make_shared<const RuleSnapshot::CompiledPolicy>(std::nullopt)) {
    stored.removeExpired(now);
    versioned_.store(Versioned{std::move(stored), randomRevision()});
    // rebuildSnapshot expects the lock, so the constructor takes it too; until this line, rules_
    // holds the empty snapshot.
    WriteScope scope(*this);
    rebuildSnapshot();
}

bool FilterState::userRulesAreLocked() const {
    const auto policy = policy_.load();
    return policy->has_value() && !(*policy)->usesUserRules();
}

FilterState::SetResult FilterState::setRules(RuleSet ruleSet, std::optional<uint64_t> ifRevision, Date now) {
    WriteScope scope(*this);
    // A locked policy is checked before the revision, so a stale revision then gets notSaved, not
    // conflict.
    if (userRulesAreLocked()) return SetResult::notSaved();
    const uint64_t current = versioned_.load()->revision;
    if (ifRevision && *ifRevision != current) return SetResult::conflict();
    ruleSet.removeExpired(now);
    // Saved before stored: when the save fails, the revision and snapshot stay as they were, so
    // revision 7 stays 7.
    if (!save_(ruleSet)) return SetResult::notSaved();
    const uint64_t revision = current + 1;
    versioned_.store(Versioned{std::move(ruleSet), revision});
    rebuildSnapshot();
    return SetResult::saved(revision);
}

bool FilterState::removeExpired(Date now) {
    WriteScope scope(*this);
    const auto current = versioned_.load();
    RuleSet reduced = current->rules;
    // Returns false, with no save and no new revision, when nothing has expired.
    if (!reduced.removeExpired(now)) return false;
    if (!save_(reduced)) return false;
    versioned_.store(Versioned{std::move(reduced), current->revision + 1});
    rebuildSnapshot();
    return true;
}

void FilterState::setLists(CompiledBlocklists lists) {
    WriteScope scope(*this);
    lists_.store(std::move(lists));
    rebuildSnapshot();
}

bool FilterState::setPolicy(std::optional<OrganizationPolicy> policy) {
    WriteScope scope(*this);
    if (*policy_.load() == policy) return false;
    // Compiled before anything is stored and kept until the policy next changes, so rebuilds from
    // setRules and setLists reuse it.
    auto compiled = std::make_shared<const RuleSnapshot::CompiledPolicy>(policy);
    policy_.store(std::move(policy));
    compiledPolicy_ = std::move(compiled);
    rebuildSnapshot();
    return true;
}

void FilterState::rebuildSnapshot() {
    const auto versioned = versioned_.load();
    // The lists go in by pointer: a rules write never copies the blocklist trie.
    rules_.store(std::make_shared<const RuleSnapshot>(versioned->rules, lists_.load(), protectedApps_,
                                                      ownApps_, compiledPolicy_));
}

}  // namespace tovrin
