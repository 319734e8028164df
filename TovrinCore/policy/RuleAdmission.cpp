/*
 * Decides rule by rule which of a list's rules get compiled. It keeps the conditional rules taken
 * so far, so that repeats are skipped and the limit is counted in list order. A RuleAdmission must
 * be fed a list from its first rule. unapplied replays take over a fresh one to report the refused
 * rules with their positions, and name and description turn a refusal into reply text.
 */
#include "TovrinCore/policy/RuleAdmission.h"

#include "TovrinCore/values/Hostname.h"

namespace tovrin {

std::optional<RuleMatcher> RuleAdmission::take(const Rule& rule) {
    // Cleared first, so refusal() speaks only of the last rule taken.
    refusal_.reset();
    std::optional<RuleMatcher> matcher = RuleMatcher::fromRule(rule);
    if (!matcher) {
        refusal_ = whyNoMatcher(rule);
        return std::nullopt;
    }
    if (!isConditional(*matcher)) return matcher;
    // A repeat of a conditional already taken changes no decision, but would take a place that a
    // later, different rule needs.
    for (const auto& [action, held] : conditionals_) {
        // A repeat needs both the same action and the same matcher; the same matcher with the
        // other action is a new rule and takes a place.
        if (action == rule.action && held == *matcher) return std::nullopt;
    }
    // With 64 distinct conditionals held, the 65th is refused; unconditional rules never count
    // toward this limit.
    if (conditionals_.size() >= maxConditionalRules) {
        refusal_ = Refusal::conditionalLimit;
        return std::nullopt;
    }
    conditionals_.emplace_back(rule.action, *matcher);
    return matcher;
}

bool RuleAdmission::isConditional(const RuleMatcher& matcher) {
    return matcher.ports || matcher.destination.kind() == RuleMatcher::Destination::Kind::network;
}

std::vector<RuleAdmission::Unapplied> RuleAdmission::unapplied(const std::vector<Rule>& rules, Date now) {
    std::vector<Unapplied> left;
    RuleAdmission admission;
    for (size_t position = 0; position < rules.size(); ++position) {
        const Rule& rule = rules[position];
        if (rule.isExpired(now)) continue;
        // The returned matcher is not needed here, but take must still run so that the
        // conditionals it records count toward the limit for later rules.
        admission.take(rule);
        if (const auto refusal = admission.refusal()) left.push_back(Unapplied{position, rule, *refusal});
    }
    return left;
}

RuleAdmission::Refusal RuleAdmission::whyNoMatcher(const Rule& rule) {
    // RuleMatcher refuses exactly these three; the domain is judged as it judges it.
    if (!rule.domain) return Refusal::noCondition;
    // Reached only after RuleMatcher refused the rule; a domain that Hostname accepts can then
    // only have been refused for its depth.
    const std::optional<std::string> name = Hostname::domain(*rule.domain);
    return name ? Refusal::deepDomain : Refusal::invalidDomain;
}

std::string_view RuleAdmission::name(Refusal refusal) {
    switch (refusal) {
        case Refusal::noCondition:
            return "noCondition";
        case Refusal::invalidDomain:
            return "invalidDomain";
        case Refusal::deepDomain:
            return "deepDomain";
        case Refusal::conditionalLimit:
            return "conditionalLimit";
    }
    return "unknown";
}

std::string_view RuleAdmission::description(Refusal refusal) {
    switch (refusal) {
        case Refusal::noCondition:
            return "it has no condition (no \"domain\", \"network\", \"ports\", \"app\" or \"signer\"; a key "
                   "spelt otherwise is ignored), so it would decide every flow";
        case Refusal::invalidDomain:
            return "its domain is not a host name";
        case Refusal::deepDomain:
            return "its domain has more than 31 labels";
        case Refusal::conditionalLimit:
            return "it is limited to ports or a network, and the filter applies the first 64 such rules only";
    }
    return "unknown";
}

nlohmann::ordered_json RuleAdmission::Unapplied::toJSON() const {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    // Positions count from 1 in replies, so position 2 reads as 3.
    json["position"] = position + 1;
    json["reason"] = name(refusal);
    json["description"] = description(refusal);
    json["rule"] = rule.toJSON();
    return json;
}

}  // namespace tovrin
