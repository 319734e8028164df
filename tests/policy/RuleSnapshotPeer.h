/*
 * Reads a RuleSnapshot's private compiled state for the compiler's tests. It exposes the app,
 * signer, every-app and conditional tables, the list masks, the mode and the organization policy's
 * parts. It holds only a reference, so the snapshot must outlive the peer, and each accessor
 * returns data owned by that snapshot.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "TovrinCore/policy/CompiledBlocklists.h"
#include "TovrinCore/policy/RuleSnapshot.h"
#include "TovrinCore/values/AppIdentitySet.h"

namespace tovrin::test {

// The compiled layout of a snapshot, for the tests of the compiler. The snapshot keeps it private
// so that everything else depends on its decisions alone.
class RuleSnapshotPeer {
  public:
    explicit RuleSnapshotPeer(const RuleSnapshot& snapshot) : snapshot_(snapshot) {}

    const auto& apps() const { return snapshot_.rules_.apps; }
    const auto& signers() const { return snapshot_.rules_.signers; }
    const auto& everyApp() const { return snapshot_.rules_.everyApp; }
    const auto& conditionals() const { return snapshot_.rules_.conditionals; }
    // These dereference the snapshot's stored pointers, so the snapshot must hold its identity
    // sets, lists and policy.
    const AppIdentitySet& protectedApps() const { return *snapshot_.protectedApps_; }
    const AppIdentitySet& ownApps() const { return *snapshot_.ownApps_; }
    const CompiledBlocklists& lists() const { return *snapshot_.lists_; }
    uint8_t globalListMask() const { return snapshot_.rules_.globalListMask; }
    RuleSet::Mode mode() const { return snapshot_.rules_.mode; }
    const std::optional<DomainTrie>& policyDomains() const { return snapshot_.policy_->domains(); }
    const absl::flat_hash_set<std::string, KeyedHash>& policyBlockedApps() const {
        return snapshot_.policy_->blockedApps();
    }
    uint8_t policyListMask() const { return snapshot_.policyListMask_; }
    bool policyBlocksEverything() const { return snapshot_.policy_->blocksEverything(); }
    bool policyOpensLocalNetwork() const { return snapshot_.policy_->opensLocalNetwork(); }

  private:
    const RuleSnapshot& snapshot_;
};

}  // namespace tovrin::test
