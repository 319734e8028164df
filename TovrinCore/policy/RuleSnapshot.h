#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "TovrinCore/organization/OrganizationPolicy.h"
#include "TovrinCore/policy/Blocklist.h"
#include "TovrinCore/policy/CompiledBlocklists.h"
#include "TovrinCore/policy/Decision.h"
#include "TovrinCore/policy/RuleAdmission.h"
#include "TovrinCore/rules/AppListRule.h"
#include "TovrinCore/rules/Rule.h"
#include "TovrinCore/rules/RuleAction.h"
#include "TovrinCore/rules/RuleMatcher.h"
#include "TovrinCore/rules/RuleSet.h"
#include "TovrinCore/values/AppIdentity.h"
#include "TovrinCore/values/AppIdentitySet.h"
#include "TovrinCore/values/DomainTrie.h"
#include "TovrinCore/values/IPAddress.h"
#include "TovrinCore/values/SipHasher.h"

namespace tovrin {

namespace test {
class RuleSnapshotPeer;
}

// The compiled, immutable rule index that decides every flow of the machine, built from the
// user's rule set, the installed blocklists and the organization's policy. Compiling sorts the
// rules by what they need at decision time: rules that cover all ports of a domain or of every
// destination go into per-scope label tries (one per app, per signer, and one for every app), so
// that their number does not matter to a decision; rules limited to ports or to a network are
// tested one by one, at most 64 of them.
//
// The large parts (the blocklist trie, the organization's index, the app sets) are held through
// shared pointers, so snapshots compiled from the same inputs share them instead of copying.
//
// The flow path, decide, lives in RuleSnapshot.cpp; compiling in RuleSnapshotCompiler.cpp.
class RuleSnapshot {
  public:
    // The organization's part of a snapshot, compiled once per policy and shared by every
    // snapshot built with that policy (compiling 100,000 policy domains takes longer than all the
    // user's rules, and rules change far more often than the policy).
    class CompiledPolicy {
      public:
        explicit CompiledPolicy(const std::optional<OrganizationPolicy>& policy);

        bool isPresent() const { return present_; }
        bool usesUserRules() const { return usesUserRules_; }
        bool blocksNewApps() const { return blocksNewApps_; }
        const std::vector<std::string>& requiredListIDs() const { return requiredListIDs_; }
        // Value 2 blocked, value 1 allowed; absent without a policy or without policy domains.
        const std::optional<DomainTrie>& domains() const { return domains_; }
        const absl::flat_hash_set<std::string, KeyedHash>& blockedApps() const { return blockedApps_; }
        bool blocksEverything() const { return blocksEverything_; }
        bool opensLocalNetwork() const { return opensLocalNetwork_; }
        // The action bits (allow 1, block 2) its domains may give a flow.
        uint8_t domainActions() const { return domainActions_; }

      private:
        bool present_ = false;
        bool usesUserRules_ = true;
        bool blocksNewApps_ = false;
        std::vector<std::string> requiredListIDs_;
        std::optional<DomainTrie> domains_;
        absl::flat_hash_set<std::string, KeyedHash> blockedApps_;
        bool blocksEverything_ = false;
        bool opensLocalNetwork_ = false;
        uint8_t domainActions_ = 0;
    };

    static constexpr size_t maxConditionalRules = RuleAdmission::maxConditionalRules;

    // Merges the rule set with the policy (a policy that locks the user's rules out leaves only
    // its own settings) and compiles.
    RuleSnapshot(const RuleSet& ruleSet, std::shared_ptr<const CompiledBlocklists> lists,
                 AppIdentitySet protectedApps, AppIdentitySet ownApps,
                 const std::optional<OrganizationPolicy>& policy);
    // The same merge with every large part given precompiled and shared (none may be null); this
    // is how the filter state recompiles after a write without copying or recompiling what the
    // write left alone.
    RuleSnapshot(const RuleSet& ruleSet, std::shared_ptr<const CompiledBlocklists> lists,
                 std::shared_ptr<const AppIdentitySet> protectedApps,
                 std::shared_ptr<const AppIdentitySet> ownApps, std::shared_ptr<const CompiledPolicy> policy);
    // Compiles the lists and enables every compiled list for every app; no per-app lists and no
    // policy.
    RuleSnapshot(const std::vector<Rule>& rules, std::vector<Blocklist> blocklists,
                 AppIdentitySet protectedApps, AppIdentitySet ownApps, bool blockNewApps,
                 bool blockEverything);

    // Allows everything with defaultAllow. Built once and shared.
    static const std::shared_ptr<const RuleSnapshot>& empty();

    // The decision for one flow: the app (none when unidentified), the normalised host name, the
    // remote address and the remote port, each when known. Pure, lock-free and allocation-free
    // (apart from the text of a blocklist id too long to be stored inline in the decision).
    Decision decide(const AppIdentity* app, std::optional<std::string_view> domain,
                    std::optional<IPAddress> address, std::optional<uint16_t> port) const;
    Decision decide(const std::optional<AppIdentity>& app, std::optional<std::string_view> domain,
                    std::optional<IPAddress> address, std::optional<uint16_t> port) const {
        return decide(app ? &*app : nullptr, domain, address, port);
    }

    // The decision for a flow of the app to the address and port whatever host name it carries, or
    // none: the decision without a name, when no name could give another action (the app, the
    // address, the port or a mode decides it, and no domain rule, policy domain or list that could
    // override it applies to the app); none when some name could. It errs towards none: a flow
    // whose action a name might change is never decided without its name.
    std::optional<Decision> decisionForEveryName(const std::optional<AppIdentity>& app,
                                                 std::optional<IPAddress> address,
                                                 std::optional<uint16_t> port) const;

    // Bytes of the blocklist trie; the rule and policy tries are not counted.
    int64_t memoryFootprint() const { return lists_->memoryFootprint(); }

  private:
    // Reads the compiled layout below, which only tests look at; callers depend on decisions alone.
    friend class test::RuleSnapshotPeer;

    static constexpr uint8_t allowBit = static_cast<uint8_t>(RuleAction::allow);
    static constexpr uint8_t blockBit = static_cast<uint8_t>(RuleAction::block);
    static constexpr int maxDepth = 31;

    // Unconditional rules of one scope. The trie's node values are the action bits (allow 1, block
    // 2) of the rules written for exactly that domain; such a rule also covers the subdomains.
    struct Bucket {
        std::optional<DomainTrie> domains;
        uint8_t everything = 0;     // action bits of the rules for every destination
        uint8_t listMask = 0;       // lists switched on for this app; 0 outside `apps`
        uint8_t domainActions = 0;  // action bits of the rules in `domains`
        // The conditionals written for exactly this app or signer (bit i for conditional i), so
        // that a decision tests only the conditionals whose scope the flow's app is in. An app or
        // signer with conditionals alone gets a bucket for this mask.
        uint64_t conditionals = 0;
    };

    // A rule limited to ports or to a network, tested one by one.
    struct Conditional {
        RuleMatcher matcher;
        RuleAction action;
    };

    using AppBuckets = absl::flat_hash_map<AppIdentity, Bucket, KeyedHash>;
    using SignerBuckets = absl::flat_hash_map<AppIdentity::Signer, Bucket, KeyedHash>;

    // A bucket under construction.
    struct Draft;

    // Everything compiled from the user's rules and list switches.
    struct CompiledRules {
        AppBuckets apps;
        SignerBuckets signers;
        Bucket everyApp;
        std::vector<Conditional> conditionals;
        uint8_t globalListMask = 0;
        RuleSet::Mode mode = RuleSet::Mode::allow;

        // For each block conditional, the allow conditionals that carve an exception out of it.
        std::array<uint64_t, maxConditionalRules> exceptionsOf{};
        // For a bucket block at tier t and depth d, the allow conditionals that override it.
        std::array<std::array<uint64_t, maxDepth + 1>, 3> bucketOverrides{};
        // The conditionals written for every app.
        uint64_t anyScopeConditionals = 0;
        // The conditionals limited to a domain, by their action.
        uint64_t allowingDomainConditionals = 0;
        uint64_t blockingDomainConditionals = 0;
        // The label keys of each domain conditional's domain, top label first, starting at
        // domainKeysAt[i]: a host is tested against them with integer compares on the keys that
        // the decision has already computed for its trie walks.
        std::vector<uint64_t> domainKeys;
        std::array<uint32_t, maxConditionalRules> domainKeysAt{};
    };

    static CompiledRules compileRules(const std::vector<Rule>& rules, const CompiledBlocklists& lists,
                                      const std::vector<std::string>& enabledLists,
                                      const std::vector<AppListRule>& appLists, bool blockNewApps,
                                      bool blockEverything);
    static uint8_t listMask(const std::vector<std::string>& ids, const std::vector<std::string>& compiled);

    // The action bits that a host name may add to the decision of the app's flows through the
    // user's rules and lists.
    uint8_t userDomainActions(const AppIdentity* app) const;
    // The user's rules for one flow: none when no rule matches it.
    std::optional<Decision> resolveUserRules(const AppIdentity* app, const Bucket* bucket,
                                             const DomainTrie::LabelKeys* host,
                                             std::optional<IPAddress> address,
                                             std::optional<uint16_t> port) const;
    // Whether conditional i's destination and ports hold for the flow; its scope is tested by
    // the caller.
    bool conditionalMatches(size_t i, const DomainTrie::LabelKeys* host,
                            const std::optional<IPAddress>& address, std::optional<uint16_t> port) const;

    CompiledRules rules_;
    std::shared_ptr<const AppIdentitySet> protectedApps_;
    std::shared_ptr<const AppIdentitySet> ownApps_;
    std::shared_ptr<const CompiledBlocklists> lists_;
    std::shared_ptr<const CompiledPolicy> policy_;
    uint8_t policyListMask_ = 0;
};

}  // namespace tovrin
