#include "TovrinCore/rules/RuleAnalyzer.h"

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>

#include <absl/container/flat_hash_map.h>

#include "TovrinCore/rules/PairwiseRuleAnalysis.h"
#include "TovrinCore/rules/RuleMatcher.h"

namespace tovrin {

namespace {

// The compiled rule index checks at most this many rules with ports or a network one by one.
constexpr int maxConditionalRules = 64;

// The rules that share one condition, by input index in input order.
struct Group {
    RuleMatcher matcher;
    std::vector<size_t> members;
};

struct KeptRule {
    size_t index;  // into the input
    size_t group;
};

// True when `a` stays in force strictly longer than `b`; a rule without expiry lasts forever.
bool expiresLater(const Rule& a, const Rule& b) {
    if (!b.expires) return false;
    if (!a.expires) return true;
    return *a.expires > *b.expires;
}

// Keeps the group's rule of this action that expires last (the earliest of those), and reports
// every other rule of this action as a duplicate.
std::optional<size_t> keepOne(const std::vector<Rule>& rules, const Group& group, RuleAction action,
                              std::vector<RuleFinding>& findings) {
    std::optional<size_t> chosen;
    for (size_t i : group.members) {
        if (rules[i].action != action) continue;
        if (!chosen || expiresLater(rules[i], rules[*chosen])) chosen = i;
    }
    if (!chosen) return std::nullopt;
    for (size_t i : group.members) {
        if (rules[i].action == action && i != *chosen)
            findings.emplace_back(rules[i], RuleFinding::Duplicate{});
    }
    return chosen;
}

// A policy domain list asked whether a normalised name equals or lies below one of its entries
// (compared without ASCII case). The entries go into a set on first use, so that a list of tens of
// thousands of domains costs one pass, not one pass per rule.
class PolicyDomains {
  public:
    explicit PolicyDomains(const std::vector<std::string>& entries) : entries_(entries) {}

    bool covers(std::string_view name) {
        if (!built_) build();
        // The name itself, then every suffix that starts after a ".".
        for (size_t at = 0;;) {
            if (set_.contains(name.substr(at))) return true;
            at = name.find('.', at);
            if (at == std::string_view::npos) return false;
            ++at;
        }
    }

  private:
    void build() {
        built_ = true;
        set_.reserve(entries_.size());
        for (const auto& entry : entries_) {
            std::string folded = entry;
            for (char& c : folded) {
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            }
            set_.insert(std::move(folded));
        }
    }

    const std::vector<std::string>& entries_;
    bool built_ = false;
    absl::flat_hash_set<std::string, KeyedHash, std::equal_to<>> set_;
};

}  // namespace

RuleReport RuleAnalyzer::analyze(const std::vector<Rule>& rules,
                                 const std::optional<OrganizationPolicy>& policy,
                                 const AppIdentitySet& protectedApps, Date now) {
    std::vector<RuleFinding> findings;

    // Where each rule first appears in the input; the cleaned list follows these positions.
    std::vector<size_t> positions(rules.size());
    {
        absl::flat_hash_map<Rule, size_t, KeyedHash> firstPosition;
        firstPosition.reserve(rules.size());
        for (size_t i = 0; i < rules.size(); ++i)
            positions[i] = firstPosition.try_emplace(rules[i], i).first->second;
    }

    // Intake: drop expired rules, report rules without a condition, group the rest by condition.
    std::vector<size_t> invalid;
    std::vector<Group> groups;
    absl::flat_hash_map<RuleMatcher, size_t, KeyedHash> groupOf;
    for (size_t i = 0; i < rules.size(); ++i) {
        const Rule& rule = rules[i];
        if (rule.isExpired(now)) continue;
        auto matcher = RuleMatcher::fromRule(rule);
        if (!matcher) {
            invalid.push_back(i);
            findings.emplace_back(rule, RuleFinding::Invalid{});
            continue;
        }
        auto [entry, inserted] = groupOf.try_emplace(*matcher, groups.size());
        if (inserted) groups.push_back(Group{std::move(*matcher), {}});
        groups[entry->second].members.push_back(i);
    }

    // Group pass: one rule per condition and action, then one decision between a block and an
    // allow with the same condition.
    std::vector<KeptRule> kept;
    for (size_t g = 0; g < groups.size(); ++g) {
        std::optional<size_t> block = keepOne(rules, groups[g], RuleAction::block, findings);
        std::optional<size_t> allow = keepOne(rules, groups[g], RuleAction::allow, findings);
        if (block && allow) {
            const Rule& blockRule = rules[*block];
            const Rule& allowRule = rules[*allow];
            if (!blockRule.created || !allowRule.created || *blockRule.created == *allowRule.created) {
                findings.emplace_back(allowRule, RuleFinding::Contradiction{blockRule});
            } else {
                const bool blockIsNewer = *blockRule.created > *allowRule.created;
                std::optional<size_t>& newer = blockIsNewer ? block : allow;
                std::optional<size_t>& older = blockIsNewer ? allow : block;
                if (!rules[*newer].expires || rules[*older].expires) {
                    findings.emplace_back(rules[*older], RuleFinding::Superseded{rules[*newer]});
                    older.reset();
                } else if (!blockIsNewer) {
                    // A temporary allow inside a lasting block: both stay, and the user should know.
                    findings.emplace_back(allowRule, RuleFinding::Contradiction{blockRule});
                }
            }
        }
        if (block) kept.push_back({*block, g});
        if (allow) kept.push_back({*allow, g});
    }
    std::stable_sort(kept.begin(), kept.end(), [&](const KeptRule& a, const KeptRule& b) {
        return positions[a.index] < positions[b.index];
    });

    // Single-rule pass.
    const bool userRulesLocked = policy && !policy->usesUserRules();
    std::optional<PolicyDomains> blockedDomains, allowedDomains;
    if (policy) {
        blockedDomains.emplace(policy->blockedDomains);
        allowedDomains.emplace(policy->allowedDomains);
    }
    int conditional = 0;
    for (const KeptRule& entry : kept) {
        const Rule& rule = rules[entry.index];
        const RuleMatcher& matcher = groups[entry.group].matcher;
        if (userRulesLocked) {
            findings.emplace_back(rule, RuleFinding::OverruledByOrganization{});
            continue;
        }
        if (rule.app) {
            if (rule.action == RuleAction::block && protectedApps.contains(*rule.app)) {
                findings.emplace_back(rule, RuleFinding::ProtectedApp{});
            } else if (rule.action == RuleAction::allow && policy && policy->blocks(*rule.app)) {
                findings.emplace_back(rule, RuleFinding::OverruledByOrganization{});
            }
        }
        if (policy && matcher.destination.kind() == RuleMatcher::Destination::Kind::domain) {
            PolicyDomains& opposing = rule.action == RuleAction::allow ? *blockedDomains : *allowedDomains;
            if (opposing.covers(matcher.destination.domainName())) {
                findings.emplace_back(rule, RuleFinding::OverruledByOrganization{});
            }
        }
        if (matcher.ports || matcher.destination.kind() == RuleMatcher::Destination::Kind::network) {
            if (++conditional > maxConditionalRules) findings.emplace_back(rule, RuleFinding::NotApplied{});
        }
    }

    if (kept.size() <= maxPairwiseRules && !userRulesLocked) {
        std::vector<PairwiseRuleAnalysis::Entry> entries;
        entries.reserve(kept.size());
        for (const KeptRule& entry : kept) {
            entries.push_back({&rules[entry.index], &groups[entry.group].matcher, entry.group});
        }
        PairwiseRuleAnalysis::run(entries, groupOf, findings);
    }

    // The cleaned list: kept rules and invalid rules, by first position in the input.
    std::vector<size_t> order;
    order.reserve(kept.size() + invalid.size());
    for (const KeptRule& entry : kept) order.push_back(entry.index);
    if (!invalid.empty()) {
        order.insert(order.end(), invalid.begin(), invalid.end());
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return positions[a] < positions[b]; });
    }
    std::vector<Rule> cleaned;
    cleaned.reserve(order.size());
    for (size_t i : order) cleaned.push_back(rules[i]);
    return RuleReport(std::move(cleaned), std::move(findings));
}

std::optional<Rule> RuleAnalyzer::exception(const Rule& first, const Rule& second, Date now) {
    auto a = RuleMatcher::fromRule(first);
    auto b = RuleMatcher::fromRule(second);
    if (!a || !b) return std::nullopt;
    auto shared = a->intersection(*b);
    if (!shared) return std::nullopt;

    std::optional<AppIdentity> app;
    std::optional<AppIdentity::Signer> signer;
    switch (shared->app.kind()) {
        case RuleMatcher::AppScope::Kind::any:
            break;
        case RuleMatcher::AppScope::Kind::signer:
            signer = shared->app.signerValue();
            break;
        case RuleMatcher::AppScope::Kind::app:
            app = shared->app.appValue();
            break;
    }
    std::optional<std::string> domain;
    std::optional<IPNetwork> network;
    switch (shared->destination.kind()) {
        case RuleMatcher::Destination::Kind::any:
            break;
        case RuleMatcher::Destination::Kind::domain:
            domain = shared->destination.domainName();
            break;
        case RuleMatcher::Destination::Kind::network:
            network = shared->destination.networkValue();
            break;
    }
    return Rule(std::move(app), std::move(signer), std::move(domain), network, shared->ports,
                RuleAction::allow, std::nullopt, now);
}

}  // namespace tovrin
