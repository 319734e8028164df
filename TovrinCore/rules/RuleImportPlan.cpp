#include "TovrinCore/rules/RuleImportPlan.h"

#include <set>
#include <variant>

#include "TovrinCore/rules/RuleAnalyzer.h"
#include "TovrinCore/rules/RuleMatcher.h"

namespace tovrin {

namespace {

// What a rule does, without its dates: two rules with equal targets say the same thing.
struct Target {
    RuleMatcher matcher;
    RuleAction action;

    static std::optional<Target> of(const Rule& rule) {
        auto matcher = RuleMatcher::fromRule(rule);
        if (!matcher) return std::nullopt;
        return Target{std::move(*matcher), rule.action};
    }

    friend bool operator==(const Target&, const Target&) = default;
    friend void hashAppend(SipHasher& hasher, const Target& target) {
        hashAppend(hasher, target.matcher);
        hashAppend(hasher, target.action);
    }
};

using TargetSet = absl::flat_hash_set<Target, KeyedHash>;
using RuleHashSet = absl::flat_hash_set<Rule, KeyedHash>;

// True stays true; false and absent both become absent.
std::optional<bool> onlyWhenTrue(std::optional<bool> flag) {
    return flag.value_or(false) ? std::optional<bool>(true) : std::nullopt;
}

}  // namespace

RuleImportPlan::RuleImportPlan(const RuleSet& current, const RuleSet& incoming, Mode mode,
                               const absl::flat_hash_set<std::string, KeyedHash>& knownLists,
                               const std::optional<OrganizationPolicy>& policy,
                               const AppIdentitySet& protectedApps, Date now) {
    const bool merging = mode == Mode::merge;

    // Usable incoming rules, each with its target. Expired ones are dropped and counted nowhere.
    std::vector<Rule> usable;
    std::vector<Target> usableTargets;
    for (const Rule& rule : incoming.rules) {
        if (rule.isExpired(now)) continue;
        auto target = Target::of(rule);
        if (!target) {
            ++invalid;
            continue;
        }
        usable.push_back(rule);
        usableTargets.push_back(std::move(*target));
    }

    // The analysis of the kept current rules followed by the usable incoming ones.
    static const std::vector<Rule> none;
    const std::vector<Rule>& kept = merging ? current.rules : none;
    std::vector<Rule> combined;
    combined.reserve(kept.size() + usable.size());
    combined.insert(combined.end(), kept.begin(), kept.end());
    combined.insert(combined.end(), usable.begin(), usable.end());
    const RuleReport report = RuleAnalyzer::analyze(combined, policy, protectedApps, now);
    result.rules = report.rules;
    needingAttention = static_cast<int>(report.needingAttention().size());

    // Incoming rules against the targets of the kept current rules and of earlier incoming ones.
    TargetSet present;
    for (const Rule& rule : kept) {
        if (auto target = Target::of(rule)) present.insert(std::move(*target));
    }
    TargetSet met;
    const RuleHashSet resultRules(result.rules.begin(), result.rules.end());
    for (size_t i = 0; i < usable.size(); ++i) {
        if (present.contains(usableTargets[i]) || !met.insert(usableTargets[i]).second) {
            ++alreadyPresent;
        } else if (resultRules.contains(usable[i])) {
            ++added;
        } else {
            ++outdated;
        }
    }

    // Current rules superseded by an incoming rule that is not itself one of the current rules.
    if (merging) {
        const RuleHashSet incomingRules(usable.begin(), usable.end());
        const RuleHashSet currentRules(kept.begin(), kept.end());
        RuleHashSet supersededByIncoming;
        for (const RuleFinding& finding : report.findings) {
            const auto* superseded = std::get_if<RuleFinding::Superseded>(&finding.kind);
            if (superseded && incomingRules.contains(superseded->by) &&
                !currentRules.contains(superseded->by)) {
                supersededByIncoming.insert(finding.rule);
            }
        }
        for (const Rule& rule : kept) {
            if (supersededByIncoming.contains(rule)) ++replaced;
        }
    } else {
        removed = static_cast<int>(current.rules.size());
    }

    // Lists: known incoming ids join the (merged) switches, unknown ones are reported.
    std::set<std::string> enabled;
    std::vector<AppListRule> appLists;
    if (merging) {
        if (current.enabledLists) enabled.insert(current.enabledLists->begin(), current.enabledLists->end());
        if (current.appLists) appLists = *current.appLists;
    }
    absl::flat_hash_set<AppListRule, KeyedHash> appListSet(appLists.begin(), appLists.end());
    std::set<std::string> skipped;
    if (incoming.enabledLists) {
        for (const std::string& id : *incoming.enabledLists) {
            (knownLists.contains(id) ? enabled : skipped).insert(id);
        }
    }
    if (incoming.appLists) {
        for (const AppListRule& entry : *incoming.appLists) {
            if (!knownLists.contains(entry.list)) {
                skipped.insert(entry.list);
            } else if (appListSet.insert(entry).second) {
                appLists.push_back(entry);
            }
        }
    }
    if (!enabled.empty()) result.enabledLists = std::vector<std::string>(enabled.begin(), enabled.end());
    if (!appLists.empty()) result.appLists = std::move(appLists);
    skippedLists.assign(skipped.begin(), skipped.end());

    // The mode flags: block-new-apps comes with the rules; block-everything is never imported.
    result.blockNewApps = onlyWhenTrue(merging ? current.blockNewApps : incoming.blockNewApps);
    result.blockEverything = current.blockEverything;
}

}  // namespace tovrin
