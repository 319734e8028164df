// The compiling half of RuleSnapshot: turning a rule set, the compiled lists and the policy into
// the layout that decide() reads. It runs once per accepted write, never on the flow path.
#include "TovrinCore/policy/RuleSnapshot.h"

#include <cstddef>
#include <utility>

#include "TovrinCore/policy/RuleAdmission.h"

namespace tovrin {

namespace {

// The tier of a matcher's scope: every app 0, a signer 1, one app 2.
int scopeRank(const RuleMatcher& matcher) {
    switch (matcher.app.kind()) {
        case RuleMatcher::AppScope::Kind::any:
            return 0;
        case RuleMatcher::AppScope::Kind::signer:
            return 1;
        case RuleMatcher::AppScope::Kind::app:
            return 2;
    }
    // Reached only for a kind outside the three enumerators, which is then ranked as every app.
    return 0;
}

// The label count of a domain destination; 0 for every other destination.
int domainLabels(const RuleMatcher& matcher) {
    return matcher.destination.kind() == RuleMatcher::Destination::Kind::domain ? matcher.destination.labels()
                                                                                : 0;
}

// One absent policy, built on first use and shared by every snapshot compiled without a policy, so
// none of them compiles its own; its fields keep their defaults: not present, user rules on,
// nothing blocked.
const std::shared_ptr<const RuleSnapshot::CompiledPolicy>& noPolicy() {
    static const auto compiled = std::make_shared<const RuleSnapshot::CompiledPolicy>(std::nullopt);
    return compiled;
}

}  // namespace

// Collects one scope's unconditional rules, list switches and conditional bits while the rules are
// read; freeze turns it into the Bucket that decide() reads.
struct RuleSnapshot::Draft {
    DomainTrie::Builder builder;
    bool hasDomains = false;
    uint8_t domainActions = 0;
    uint8_t everything = 0;
    uint8_t listMask = 0;
    uint64_t conditionals = 0;

    // Consumes the draft, so that each builder's link table is freed before its trie is laid out.
    Bucket freeze() && {
        Bucket bucket;
        // A draft that never took a domain leaves bucket.domains absent rather than holding an
        // empty trie.
        if (hasDomains) bucket.domains = std::move(builder).build();
        bucket.everything = everything;
        bucket.domainActions = domainActions;
        bucket.listMask = listMask;
        bucket.conditionals = conditionals;
        return bucket;
    }
};

RuleSnapshot::CompiledPolicy::CompiledPolicy(const std::optional<OrganizationPolicy>& policy) {
    // Without a policy every field keeps its default.
    if (!policy) return;
    present_ = true;
    usesUserRules_ = policy->usesUserRules();
    blocksNewApps_ = policy->blockNewApps;
    requiredListIDs_ = policy->requiredListIDs();
    // The trie is built only when either list has a domain; otherwise domains_ stays absent and
    // domainActions_ stays 0.
    if (!policy->blockedDomains.empty() || !policy->allowedDomains.empty()) {
        // keepLower: a domain in both lists ends allowed.
        DomainTrie::Builder builder;
        for (const auto& domain : policy->blockedDomains) {
            builder.insert(domain, blockBit, DomainTrie::Builder::Conflict::keepLower);
        }
        for (const auto& domain : policy->allowedDomains) {
            builder.insert(domain, allowBit, DomainTrie::Builder::Conflict::keepLower);
        }
        // domainActions_ records which actions the trie can give, e.g. a policy with allowed
        // domains only gets 1.
        if (!policy->blockedDomains.empty()) domainActions_ |= blockBit;
        if (!policy->allowedDomains.empty()) domainActions_ |= allowBit;
        domains_ = std::move(builder).build();
    }
    blockedApps_.insert(policy->blockedApps.begin(), policy->blockedApps.end());
    blocksEverything_ = policy->blockEverything;
    opensLocalNetwork_ = policy->allowLocalNetwork;
}

// Moves the owned sets into shared ones and compiles the policy, or reuses the shared absent one,
// then delegates to the shared-parts constructor.
RuleSnapshot::RuleSnapshot(const RuleSet& ruleSet, std::shared_ptr<const CompiledBlocklists> lists,
                           AppIdentitySet protectedApps, AppIdentitySet ownApps,
                           const std::optional<OrganizationPolicy>& policy)
    : RuleSnapshot(ruleSet, std::move(lists),
                   std::make_shared<const AppIdentitySet>(std::move(protectedApps)),
                   std::make_shared<const AppIdentitySet>(std::move(ownApps)),
                   policy ? std::make_shared<const CompiledPolicy>(policy) : noPolicy()) {}

RuleSnapshot::RuleSnapshot(const RuleSet& ruleSet, std::shared_ptr<const CompiledBlocklists> lists,
                           std::shared_ptr<const AppIdentitySet> protectedApps,
                           std::shared_ptr<const AppIdentitySet> ownApps,
                           std::shared_ptr<const CompiledPolicy> policy)
    : protectedApps_(std::move(protectedApps)),
      ownApps_(std::move(ownApps)),
      lists_(std::move(lists)),
      policy_(std::move(policy)) {
    static const std::vector<std::string> noIDs;
    static const std::vector<AppListRule> noAppLists;
    static const std::vector<Rule> noRules;
    // Dereferenced without a check, so policy_ must not be null.
    const CompiledPolicy& compiledPolicy = *policy_;
    // A policy that locks the user out keeps only its own mode switch; its block-everything acts
    // through its own check, never through the mode.
    if (compiledPolicy.isPresent() && !compiledPolicy.usesUserRules()) {
        // The rule set is not read at all here: no rules, no enabled lists and no per-app lists,
        // so rules_ has empty buckets and its mode is blockNewApps or allow.
        rules_ = compileRules(noRules, *lists_, noIDs, noAppLists, compiledPolicy.blocksNewApps(), false);
    } else {
        // Absent enabled lists or app lists count as empty; either the user's or the policy's
        // new-app blocking sets blockNewApps.
        rules_ = compileRules(ruleSet.rules, *lists_, ruleSet.enabledLists ? *ruleSet.enabledLists : noIDs,
                              ruleSet.appLists ? *ruleSet.appLists : noAppLists,
                              ruleSet.blocksNewApps() || compiledPolicy.blocksNewApps(),
                              ruleSet.blocksEverything());
    }
    // The policy's required lists become their own mask over the compiled list order, kept apart
    // from the user's switches; a required id that was not compiled adds no bit.
    policyListMask_ = listMask(compiledPolicy.requiredListIDs(), lists_->ids());
}

RuleSnapshot::RuleSnapshot(const std::vector<Rule>& rules, std::vector<Blocklist> blocklists,
                           AppIdentitySet protectedApps, AppIdentitySet ownApps, bool blockNewApps,
                           bool blockEverything)
    : protectedApps_(std::make_shared<const AppIdentitySet>(std::move(protectedApps))),
      ownApps_(std::make_shared<const AppIdentitySet>(std::move(ownApps))),
      lists_(std::make_shared<const CompiledBlocklists>(std::move(blocklists))),
      policy_(noPolicy()) {
    // Every compiled list is switched on for every app through the global mask; there are no
    // per-app lists.
    rules_ = compileRules(rules, *lists_, lists_->ids(), {}, blockNewApps, blockEverything);
}

const std::shared_ptr<const RuleSnapshot>& RuleSnapshot::empty() {
    // Built once on the first call from an empty rule set, empty lists, empty app sets and no
    // policy.
    static const std::shared_ptr<const RuleSnapshot> snapshot = std::make_shared<const RuleSnapshot>(
        RuleSet(), std::make_shared<const CompiledBlocklists>(CompiledBlocklists::empty()), AppIdentitySet(),
        AppIdentitySet(), std::nullopt);
    return snapshot;
}

uint8_t RuleSnapshot::listMask(const std::vector<std::string>& ids,
                               const std::vector<std::string>& compiled) {
    uint8_t mask = 0;
    // Each id sets the bit of its position in the compiled order; an id not found, or found only
    // at a position of maxLists or beyond, adds nothing, and duplicates set the same bit. E.g.
    // compiled {"a","b","c"} and ids {"c","x"} give 0b100 = 4.
    for (const auto& id : ids) {
        for (size_t position = 0; position < compiled.size() && position < CompiledBlocklists::maxLists;
             ++position) {
            if (compiled[position] == id) {
                mask |= static_cast<uint8_t>(1u << position);
                break;
            }
        }
    }
    return mask;
}

RuleSnapshot::CompiledRules RuleSnapshot::compileRules(const std::vector<Rule>& rules,
                                                       const CompiledBlocklists& lists,
                                                       const std::vector<std::string>& enabledLists,
                                                       const std::vector<AppListRule>& appLists,
                                                       bool blockNewApps, bool blockEverything) {
    CompiledRules compiled;
    // One draft per app, per signer and one for every app; operator[] below creates a draft the
    // first time a scope is seen.
    absl::flat_hash_map<AppIdentity, Draft, KeyedHash> appDrafts;
    absl::flat_hash_map<AppIdentity::Signer, Draft, KeyedHash> signerDrafts;
    Draft everyAppDraft;

    // The admission leaves out what the index cannot apply (and says why to those who ask).
    RuleAdmission admission;
    for (const Rule& rule : rules) {
        // A rule the admission does not take is skipped here with no trace in the compiled layout.
        std::optional<RuleMatcher> matcher = admission.take(rule);
        if (!matcher) continue;

        if (RuleAdmission::isConditional(*matcher)) {
            // Conditional i gets bit 1 << i, numbered in the order the rules are admitted.
            const size_t index = compiled.conditionals.size();
            const uint64_t bit = uint64_t{1} << index;
            switch (matcher->app.kind()) {
                case RuleMatcher::AppScope::Kind::any:
                    compiled.anyScopeConditionals |= bit;
                    break;
                case RuleMatcher::AppScope::Kind::signer:
                    // A signer or app with conditionals alone still gets a draft, and so a bucket,
                    // through operator[].
                    signerDrafts[matcher->app.signerValue()].conditionals |= bit;
                    break;
                case RuleMatcher::AppScope::Kind::app:
                    appDrafts[matcher->app.appValue()].conditionals |= bit;
                    break;
            }
            // Set for every conditional: one without a domain points at the current end and
            // appends nothing. E.g. a two-label domain conditional 0 then a port conditional 1
            // give domainKeysAt[0] = 0 and domainKeysAt[1] = 2.
            compiled.domainKeysAt[index] = static_cast<uint32_t>(compiled.domainKeys.size());
            if (matcher->destination.kind() == RuleMatcher::Destination::Kind::domain) {
                (rule.action == RuleAction::allow ? compiled.allowingDomainConditionals
                                                  : compiled.blockingDomainConditionals) |= bit;
                DomainTrie::LabelKeys keys;
                DomainTrie::LabelKeys::of(matcher->destination.domainName(), keys);
                // Only the first keys.count entries of the fixed key array belong to this domain.
                compiled.domainKeys.insert(compiled.domainKeys.end(), keys.keys.begin(),
                                           keys.keys.begin() + static_cast<std::ptrdiff_t>(keys.count));
            }
            // Pushed after its bits are set, so its position in conditionals equals its bit index.
            compiled.conditionals.push_back(Conditional{std::move(*matcher), rule.action});
            continue;
        }

        // Rules for every app stay in everyAppDraft.
        Draft* draft = &everyAppDraft;
        switch (matcher->app.kind()) {
            case RuleMatcher::AppScope::Kind::any:
                break;
            case RuleMatcher::AppScope::Kind::signer:
                draft = &signerDrafts[matcher->app.signerValue()];
                break;
            case RuleMatcher::AppScope::Kind::app:
                draft = &appDrafts[matcher->app.appValue()];
                break;
        }
        // The action's value is its bit (allow 1, block 2), matching allowBit and blockBit.
        const auto bits = static_cast<uint8_t>(rule.action);
        if (matcher->destination.kind() == RuleMatcher::Destination::Kind::any) {
            draft->everything |= bits;
        } else if (draft->builder.insert(matcher->destination.domainName(), bits,
                                         DomainTrie::Builder::Conflict::bitwiseUnion)) {
            draft->hasDomains = true;
            draft->domainActions |= bits;
        }
    }

    for (const AppListRule& entry : appLists) {
        // The app gets a bucket even when the list is not compiled.
        appDrafts[entry.app].listMask |= listMask({entry.list}, lists.ids());
    }

    compiled.apps.reserve(appDrafts.size());
    // freeze consumes each draft; the moved-from drafts are dropped when the maps go out of scope.
    for (auto& [app, draft] : appDrafts) compiled.apps.emplace(app, std::move(draft).freeze());
    compiled.signers.reserve(signerDrafts.size());
    for (auto& [signer, draft] : signerDrafts) {
        Bucket bucket = std::move(draft).freeze();
        // Per-app lists never reach signer or every-app buckets, so their masks are kept 0.
        bucket.listMask = 0;
        compiled.signers.emplace(signer, std::move(bucket));
    }
    compiled.everyApp = std::move(everyAppDraft).freeze();
    compiled.everyApp.listMask = 0;
    compiled.globalListMask = listMask(enabledLists, lists.ids());
    // Blocking everything wins over blocking new apps when both are asked for.
    compiled.mode = blockEverything ? RuleSet::Mode::blockEverything
                    : blockNewApps  ? RuleSet::Mode::blockNewApps
                                    : RuleSet::Mode::allow;

    // Which allow conditionals override which blocks depends only on the rules, so it is worked
    // out once here instead of for every flow.
    const auto& conditionals = compiled.conditionals;
    for (size_t i = 0; i < conditionals.size(); ++i) {
        const uint64_t bit = uint64_t{1} << i;
        if (conditionals[i].action == RuleAction::allow) {
            // An allow overrides bucket blocks at its own tier and every wider one: an allow for
            // one app (rank 2) marks tiers 0, 1 and 2, one for every app only tier 0.
            const int rank = scopeRank(conditionals[i].matcher);
            const int labels = domainLabels(conditionals[i].matcher);
            for (int tier = 0; tier <= rank; ++tier) {
                compiled.bucketOverrides[tier][0] |= bit;
                // Depth 0 is always marked; a domain allow also marks trie depths 1 up to its
                // label count, capped at maxDepth. E.g. a signer allow for x.example.com marks
                // tiers 0 and 1 at depths 0 to 3, and an allow without a domain marks only depth
                // 0.
                for (int depth = 1; depth <= labels && depth <= maxDepth; ++depth) {
                    compiled.bucketOverrides[tier][depth] |= bit;
                }
            }
            continue;
        }
        // A block's exceptions are the allow conditionals whose matcher is a strict subset of its
        // own; comparing every pair is quadratic in the conditional count.
        for (size_t j = 0; j < conditionals.size(); ++j) {
            if (conditionals[j].action == RuleAction::allow &&
                conditionals[j].matcher.isStrictSubset(conditionals[i].matcher)) {
                compiled.exceptionsOf[i] |= uint64_t{1} << j;
            }
        }
    }
    return compiled;
}

}  // namespace tovrin
