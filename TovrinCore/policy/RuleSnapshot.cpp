#include "TovrinCore/policy/RuleSnapshot.h"

#include <algorithm>
#include <bit>
#include <cstddef>

namespace tovrin {

namespace {

using Kind = Decision::Reason::Kind;

Decision decision(RuleAction action, Kind kind) {
    return Decision{action, Decision::Reason(kind)};
}

}  // namespace

Decision RuleSnapshot::decide(const AppIdentity* app, std::optional<std::string_view> domain,
                              std::optional<IPAddress> address, std::optional<uint16_t> port) const {
    const CompiledPolicy& policy = *policy_;

    // The host's labels are hashed once and the keys serve every trie walk of this decision. They
    // are hashed first, so that what the walks of the large tries (the policy's domains and the
    // lists) need below the top-level label, most likely not in the caches, is fetched while the
    // app is looked up.
    DomainTrie::LabelKeys keys;
    const DomainTrie::LabelKeys* host = nullptr;
    if (domain) {
        DomainTrie::LabelKeys::of(*domain, keys);
        host = &keys;
        if (policy.domains()) policy.domains()->prefetch(keys);
        lists_->trie().prefetch(keys);
    }

    // The app is hashed once for the three tables keyed by it.
    const size_t appHash = app ? KeyedHash()(*app) : 0;
    if (app && !protectedApps_->empty() && protectedApps_->find(*app, appHash) != protectedApps_->end()) {
        return decision(RuleAction::allow, Kind::protectedApp);
    }
    if (app && !policy.blockedApps().empty() && policy.blockedApps().contains(app->identifier)) {
        return decision(RuleAction::block, Kind::organization);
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

std::optional<Decision> RuleSnapshot::decisionForEveryName(const std::optional<AppIdentity>& app,
                                                           std::optional<IPAddress> address,
                                                           std::optional<uint16_t> port) const {
    const CompiledPolicy& policy = *policy_;
    // A protected app, and an app the organization blocks, are decided before any name is read.
    if (app && ((!protectedApps_->empty() && protectedApps_->contains(*app)) ||
                (!policy.blockedApps().empty() && policy.blockedApps().contains(app->identifier)))) {
        return decide(app, std::nullopt, address, port);
    }
    // Every later step that reads the name: the policy's domains and lists, then, unless the policy
    // blocks everything (which decides before the user's rules), the user's domain rules and lists.
    uint8_t byName = policy.domainActions();
    if (policyListMask_ != 0) byName |= blockBit;
    if (!policy.blocksEverything() && byName != (allowBit | blockBit)) {
        byName |= userDomainActions(app ? &*app : nullptr);
    }
    // A name may allow and another block: whatever the flow gets without one, some name changes it.
    if (byName == (allowBit | blockBit)) return std::nullopt;
    const Decision unnamed = decide(app, std::nullopt, address, port);
    const uint8_t other = unnamed.action == RuleAction::allow ? blockBit : allowBit;
    if ((byName & other) != 0) return std::nullopt;
    return unnamed;
}

uint8_t RuleSnapshot::userDomainActions(const AppIdentity* app) const {
    // What applies to every app first: it often holds both actions, and then no app is looked up.
    uint8_t actions = rules_.everyApp.domainActions;
    uint64_t conditionals = rules_.anyScopeConditionals;
    const auto fold = [&](uint8_t listMask) {
        if ((conditionals & rules_.allowingDomainConditionals) != 0) actions |= allowBit;
        if ((conditionals & rules_.blockingDomainConditionals) != 0) actions |= blockBit;
        if (listMask != 0) actions |= blockBit;
    };
    fold(rules_.globalListMask);
    if (!app || actions == (allowBit | blockBit)) return actions;
    const auto appBucket = rules_.apps.find(*app);
    const auto signerBucket = rules_.signers.find(app->signer);
    uint8_t listMask = 0;
    if (appBucket != rules_.apps.end()) {
        actions |= appBucket->second.domainActions;
        conditionals |= appBucket->second.conditionals;
        listMask = appBucket->second.listMask;
    }
    if (signerBucket != rules_.signers.end()) {
        actions |= signerBucket->second.domainActions;
        conditionals |= signerBucket->second.conditionals;
    }
    fold(listMask);
    return actions;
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
