#include "TovrinCore/policy/RuleSnapshot.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <utility>

namespace tovrin {

namespace {

using Kind = Decision::Reason::Kind;

constexpr uint8_t allowBit = static_cast<uint8_t>(RuleAction::allow);
constexpr uint8_t blockBit = static_cast<uint8_t>(RuleAction::block);

Decision decision(RuleAction action, Kind kind) {
    return Decision{action, Decision::Reason(kind)};
}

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
    return 0;
}

// The label count of a domain destination; 0 for every other destination.
int domainLabels(const RuleMatcher& matcher) {
    return matcher.destination.kind() == RuleMatcher::Destination::Kind::domain ? matcher.destination.labels()
                                                                                : 0;
}

bool isNetwork(const RuleMatcher& matcher) {
    return matcher.destination.kind() == RuleMatcher::Destination::Kind::network;
}

// A bucket under construction.
struct Draft {
    DomainTrie::Builder builder;
    bool hasDomains = false;
    uint8_t everything = 0;
    uint8_t listMask = 0;
    uint64_t conditionals = 0;

    // Consumes the draft, so that each builder's link table is freed before its trie is laid out.
    RuleSnapshot::Bucket freeze() && {
        RuleSnapshot::Bucket bucket;
        if (hasDomains) bucket.domains = std::move(builder).build();
        bucket.everything = everything;
        bucket.listMask = listMask;
        bucket.conditionals = conditionals;
        return bucket;
    }
};

const std::shared_ptr<const RuleSnapshot::CompiledPolicy>& noPolicy() {
    static const auto compiled = std::make_shared<const RuleSnapshot::CompiledPolicy>(std::nullopt);
    return compiled;
}

}  // namespace

RuleSnapshot::CompiledPolicy::CompiledPolicy(const std::optional<OrganizationPolicy>& policy) {
    if (!policy) return;
    present_ = true;
    usesUserRules_ = policy->usesUserRules();
    blocksNewApps_ = policy->blockNewApps;
    requiredListIDs_ = policy->requiredListIDs();
    if (!policy->blockedDomains.empty() || !policy->allowedDomains.empty()) {
        // keepLower: a domain in both lists ends allowed.
        DomainTrie::Builder builder;
        for (const auto& domain : policy->blockedDomains) {
            builder.insert(domain, blockBit, DomainTrie::Builder::Conflict::keepLower);
        }
        for (const auto& domain : policy->allowedDomains) {
            builder.insert(domain, allowBit, DomainTrie::Builder::Conflict::keepLower);
        }
        domains_ = std::move(builder).build();
    }
    blockedApps_.insert(policy->blockedApps.begin(), policy->blockedApps.end());
    blocksEverything_ = policy->blockEverything;
    opensLocalNetwork_ = policy->allowLocalNetwork;
}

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
    const CompiledPolicy& compiledPolicy = *policy_;
    // A policy that locks the user out keeps only its own mode switch; its block-everything acts
    // through its own check, never through the mode.
    if (compiledPolicy.isPresent() && !compiledPolicy.usesUserRules()) {
        rules_ = compileRules(noRules, *lists_, noIDs, noAppLists, compiledPolicy.blocksNewApps(), false);
    } else {
        rules_ = compileRules(ruleSet.rules, *lists_, ruleSet.enabledLists ? *ruleSet.enabledLists : noIDs,
                              ruleSet.appLists ? *ruleSet.appLists : noAppLists,
                              ruleSet.blocksNewApps() || compiledPolicy.blocksNewApps(),
                              ruleSet.blocksEverything());
    }
    policyListMask_ = listMask(compiledPolicy.requiredListIDs(), lists_->ids());
}

RuleSnapshot::RuleSnapshot(const std::vector<Rule>& rules, std::vector<Blocklist> blocklists,
                           AppIdentitySet protectedApps, AppIdentitySet ownApps, bool blockNewApps,
                           bool blockEverything)
    : protectedApps_(std::make_shared<const AppIdentitySet>(std::move(protectedApps))),
      ownApps_(std::make_shared<const AppIdentitySet>(std::move(ownApps))),
      lists_(std::make_shared<const CompiledBlocklists>(std::move(blocklists))),
      policy_(noPolicy()) {
    rules_ = compileRules(rules, *lists_, lists_->ids(), {}, blockNewApps, blockEverything);
}

const std::shared_ptr<const RuleSnapshot>& RuleSnapshot::empty() {
    static const std::shared_ptr<const RuleSnapshot> snapshot = std::make_shared<const RuleSnapshot>(
        RuleSet(), std::make_shared<const CompiledBlocklists>(CompiledBlocklists::empty()), AppIdentitySet(),
        AppIdentitySet(), std::nullopt);
    return snapshot;
}

uint8_t RuleSnapshot::listMask(const std::vector<std::string>& ids,
                               const std::vector<std::string>& compiled) {
    uint8_t mask = 0;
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
    absl::flat_hash_map<AppIdentity, Draft, KeyedHash> appDrafts;
    absl::flat_hash_map<AppIdentity::Signer, Draft, KeyedHash> signerDrafts;
    Draft everyAppDraft;

    for (const Rule& rule : rules) {
        // The matcher normalises the domain and refuses a domain that does not normalise, one of
        // more than 31 labels, and a rule without any condition.
        std::optional<RuleMatcher> matcher = RuleMatcher::fromRule(rule);
        if (!matcher) continue;

        if (matcher->ports || isNetwork(*matcher)) {
            // A duplicate of a held conditional changes no decision, but would take a slot that a
            // later, different rule needs.
            bool duplicate = false;
            for (const auto& held : compiled.conditionals) {
                if (held.action == rule.action && held.matcher == *matcher) {
                    duplicate = true;
                    break;
                }
            }
            if (duplicate || compiled.conditionals.size() >= maxConditionalRules) continue;
            const size_t index = compiled.conditionals.size();
            const uint64_t bit = uint64_t{1} << index;
            switch (matcher->app.kind()) {
                case RuleMatcher::AppScope::Kind::any:
                    compiled.anyScopeConditionals |= bit;
                    break;
                case RuleMatcher::AppScope::Kind::signer:
                    signerDrafts[matcher->app.signerValue()].conditionals |= bit;
                    break;
                case RuleMatcher::AppScope::Kind::app:
                    appDrafts[matcher->app.appValue()].conditionals |= bit;
                    break;
            }
            compiled.domainKeysAt[index] = static_cast<uint32_t>(compiled.domainKeys.size());
            if (matcher->destination.kind() == RuleMatcher::Destination::Kind::domain) {
                DomainTrie::LabelKeys keys;
                DomainTrie::LabelKeys::of(matcher->destination.domainName(), keys);
                compiled.domainKeys.insert(compiled.domainKeys.end(), keys.keys.begin(),
                                           keys.keys.begin() + static_cast<std::ptrdiff_t>(keys.count));
            }
            compiled.conditionals.push_back(Conditional{std::move(*matcher), rule.action});
            continue;
        }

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
        const auto bits = static_cast<uint8_t>(rule.action);
        if (matcher->destination.kind() == RuleMatcher::Destination::Kind::any) {
            draft->everything |= bits;
        } else if (draft->builder.insert(matcher->destination.domainName(), bits,
                                         DomainTrie::Builder::Conflict::bitwiseUnion)) {
            draft->hasDomains = true;
        }
    }

    for (const AppListRule& entry : appLists) {
        // The app gets a bucket even when the list is not compiled.
        appDrafts[entry.app].listMask |= listMask({entry.list}, lists.ids());
    }

    compiled.apps.reserve(appDrafts.size());
    for (auto& [app, draft] : appDrafts) compiled.apps.emplace(app, std::move(draft).freeze());
    compiled.signers.reserve(signerDrafts.size());
    for (auto& [signer, draft] : signerDrafts) {
        Bucket bucket = std::move(draft).freeze();
        bucket.listMask = 0;
        compiled.signers.emplace(signer, std::move(bucket));
    }
    compiled.everyApp = std::move(everyAppDraft).freeze();
    compiled.everyApp.listMask = 0;
    compiled.globalListMask = listMask(enabledLists, lists.ids());
    compiled.mode = blockEverything ? RuleSet::Mode::blockEverything
                    : blockNewApps  ? RuleSet::Mode::blockNewApps
                                    : RuleSet::Mode::allow;

    // Which allow conditionals override which blocks depends only on the rules, so it is worked
    // out once here instead of for every flow.
    const auto& conditionals = compiled.conditionals;
    for (size_t i = 0; i < conditionals.size(); ++i) {
        const uint64_t bit = uint64_t{1} << i;
        if (conditionals[i].action == RuleAction::allow) {
            const int rank = scopeRank(conditionals[i].matcher);
            const int labels = domainLabels(conditionals[i].matcher);
            for (int tier = 0; tier <= rank; ++tier) {
                compiled.bucketOverrides[tier][0] |= bit;
                for (int depth = 1; depth <= labels && depth <= maxDepth; ++depth) {
                    compiled.bucketOverrides[tier][depth] |= bit;
                }
            }
            continue;
        }
        for (size_t j = 0; j < conditionals.size(); ++j) {
            if (conditionals[j].action == RuleAction::allow &&
                conditionals[j].matcher.isStrictSubset(conditionals[i].matcher)) {
                compiled.exceptionsOf[i] |= uint64_t{1} << j;
            }
        }
    }
    return compiled;
}

Decision RuleSnapshot::decide(const AppIdentity* app, std::optional<std::string_view> domain,
                              std::optional<IPAddress> address, std::optional<uint16_t> port) const {
    // The app is hashed once for the three tables keyed by it.
    const size_t appHash = app ? KeyedHash()(*app) : 0;
    if (app && !protectedApps_->empty() && protectedApps_->find(*app, appHash) != protectedApps_->end()) {
        return decision(RuleAction::allow, Kind::protectedApp);
    }

    const CompiledPolicy& policy = *policy_;
    if (app && !policy.blockedApps().empty() && policy.blockedApps().contains(app->identifier)) {
        return decision(RuleAction::block, Kind::organization);
    }

    // The host's labels are hashed once and the keys serve every trie walk of this decision.
    DomainTrie::LabelKeys keys;
    const DomainTrie::LabelKeys* host = nullptr;
    if (domain) {
        DomainTrie::LabelKeys::of(*domain, keys);
        host = &keys;
    }
    int hostListBits = -1;
    const auto listBits = [&]() -> uint8_t {
        if (hostListBits < 0) hostListBits = lists_->bits(keys);
        return static_cast<uint8_t>(hostListBits);
    };
    const auto blockedByList = [&](uint8_t hits) {
        return Decision{RuleAction::block,
                        Decision::Reason::blocklist(lists_->ids()[std::countr_zero(hits)])};
    };

    if (host && policy.domains()) {
        if (const auto match = policy.domains()->lookup(*host)) {
            if (match->value == allowBit) return decision(RuleAction::allow, Kind::organization);
            if (match->value == blockBit) return decision(RuleAction::block, Kind::organization);
        }
    }
    if (host && policyListMask_ != 0) {
        if (const uint8_t hits = policyListMask_ & listBits()) return blockedByList(hits);
    }
    if (policy.blocksEverything()) {
        if (!address) return decision(RuleAction::block, Kind::organization);
        if (address->isLoopback()) return decision(RuleAction::allow, Kind::defaultAllow);
        if (policy.opensLocalNetwork() && address->isLocalNetwork()) {
            return decision(RuleAction::allow, Kind::defaultAllow);
        }
        return decision(RuleAction::block, Kind::organization);
    }

    const Bucket* bucket = nullptr;
    if (app) {
        const auto found = rules_.apps.find(*app, appHash);
        if (found != rules_.apps.end()) bucket = &found->second;
    }
    if (auto resolved = resolveUserRules(app, bucket, host, address, port)) return *resolved;

    if (host) {
        const uint8_t mask = rules_.globalListMask | (bucket ? bucket->listMask : 0);
        if (mask != 0) {
            if (const uint8_t hits = mask & listBits()) return blockedByList(hits);
        }
    }

    switch (rules_.mode) {
        case RuleSet::Mode::allow:
            return decision(RuleAction::allow, Kind::defaultAllow);
        case RuleSet::Mode::blockNewApps:
            if (!app) return decision(RuleAction::block, Kind::newApp);
            if (app->signer.kind == AppIdentity::Signer::Kind::apple ||
                (!ownApps_->empty() && ownApps_->find(*app, appHash) != ownApps_->end())) {
                return decision(RuleAction::allow, Kind::defaultAllow);
            }
            return decision(RuleAction::block, Kind::newApp);
        case RuleSet::Mode::blockEverything:
            if (address && address->isLoopback()) return decision(RuleAction::allow, Kind::defaultAllow);
            return decision(RuleAction::block, Kind::everythingBlocked);
    }
    return decision(RuleAction::allow, Kind::defaultAllow);
}

bool RuleSnapshot::conditionalMatches(size_t i, const DomainTrie::LabelKeys* host,
                                      const std::optional<IPAddress>& address,
                                      std::optional<uint16_t> port) const {
    const RuleMatcher& matcher = rules_.conditionals[i].matcher;
    if (matcher.ports && !(port && matcher.ports->contains(*port))) return false;
    switch (matcher.destination.kind()) {
        case RuleMatcher::Destination::Kind::any:
            return true;
        case RuleMatcher::Destination::Kind::domain: {
            // The host is the domain or lies below it exactly when its top labels are the
            // domain's labels; both were hashed the same way, ASCII case folded.
            const auto labels = static_cast<size_t>(matcher.destination.labels());
            if (!host || host->count < labels) return false;
            const uint64_t* keys = rules_.domainKeys.data() + rules_.domainKeysAt[i];
            return std::equal(keys, keys + labels, host->keys.begin());
        }
        case RuleMatcher::Destination::Kind::network:
            return address && matcher.destination.networkValue().contains(*address);
    }
    return false;
}

std::optional<Decision> RuleSnapshot::resolveUserRules(const AppIdentity* app, const Bucket* bucket,
                                                       const DomainTrie::LabelKeys* host,
                                                       std::optional<IPAddress> address,
                                                       std::optional<uint16_t> port) const {
    // Tier 0 is every app, tier 1 the app's signer, tier 2 the app itself. Bit d of a mask stands
    // for the host's ancestor at label depth d; bit 0 for every destination.
    const Bucket* tiers[3] = {&rules_.everyApp, nullptr, bucket};
    if (app) {
        const auto found = rules_.signers.find(app->signer);
        if (found != rules_.signers.end()) tiers[1] = &found->second;
    }
    uint64_t allowMask[3] = {0, 0, 0};
    uint64_t blockMask[3] = {0, 0, 0};
    uint64_t any = 0;
    for (int tier = 0; tier < 3; ++tier) {
        const Bucket* tierBucket = tiers[tier];
        if (!tierBucket) continue;
        allowMask[tier] = (tierBucket->everything & allowBit) ? 1 : 0;
        blockMask[tier] = (tierBucket->everything & blockBit) ? 1 : 0;
        if (host && tierBucket->domains) {
            const auto [allows, blocks] = tierBucket->domains->levels(*host);
            allowMask[tier] |= allows;
            blockMask[tier] |= blocks;
        }
        any |= allowMask[tier] | blockMask[tier];
    }

    // Only the conditionals whose scope holds for the flow's app are tested.
    uint64_t candidates = rules_.anyScopeConditionals;
    if (tiers[1]) candidates |= tiers[1]->conditionals;
    if (tiers[2]) candidates |= tiers[2]->conditionals;
    uint64_t allowSet = 0;
    uint64_t blockSet = 0;
    for (; candidates != 0; candidates &= candidates - 1) {
        const auto i = static_cast<size_t>(std::countr_zero(candidates));
        if (!conditionalMatches(i, host, address, port)) continue;
        (rules_.conditionals[i].action == RuleAction::allow ? allowSet : blockSet) |= uint64_t{1} << i;
    }
    if (any == 0 && allowSet == 0 && blockSet == 0) return std::nullopt;

    // A block of a bucket falls to a more specific allow of its own tier, to an allow of a
    // narrower tier at the same depth or deeper, or to a matching allow conditional inside it.
    for (int tier = 0; tier < 3; ++tier) {
        for (uint64_t blocks = blockMask[tier]; blocks != 0; blocks &= blocks - 1) {
            const int depth = std::countr_zero(blocks);
            bool overridden = (allowMask[tier] >> (depth + 1)) != 0;
            for (int narrower = tier + 1; narrower < 3 && !overridden; ++narrower) {
                overridden = (allowMask[narrower] >> depth) != 0;
            }
            if (!overridden) overridden = (allowSet & rules_.bucketOverrides[tier][depth]) != 0;
            if (overridden) continue;
            if (tier == 0) return decision(RuleAction::block, Kind::domainRule);
            return decision(RuleAction::block, depth == 0 ? Kind::appRule : Kind::appDomainRule);
        }
    }

    for (uint64_t blocks = blockSet; blocks != 0; blocks &= blocks - 1) {
        const int index = std::countr_zero(blocks);
        if ((allowSet & rules_.exceptionsOf[index]) != 0) continue;
        const bool everyApp = (rules_.anyScopeConditionals >> index) & 1;
        return decision(RuleAction::block, everyApp ? Kind::domainRule : Kind::appDomainRule);
    }

    if (allowMask[2] == 1) return decision(RuleAction::allow, Kind::appRule);
    if (allowMask[2] != 0) return decision(RuleAction::allow, Kind::appDomainRule);
    if (allowMask[1] == 1) return decision(RuleAction::allow, Kind::appRule);
    if (allowMask[1] != 0) return decision(RuleAction::allow, Kind::appDomainRule);
    return decision(RuleAction::allow, Kind::domainRule);
}

}  // namespace tovrin
