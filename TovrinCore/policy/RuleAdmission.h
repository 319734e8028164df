#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "TovrinCore/rules/Rule.h"
#include "TovrinCore/rules/RuleAction.h"
#include "TovrinCore/rules/RuleMatcher.h"
#include "TovrinCore/values/Date.h"

namespace tovrin {

// Which of the user's rules the rule index applies, taken in their order, and why it leaves the
// others out: a rule without a condition it can apply (no domain, network, ports, app or signer,
// as a misspelt key leaves a rule; a domain that is no name, or one of more than 31 labels), and a
// rule limited to ports or a network beyond the 64 such rules a decision tests one by one. A rule
// that repeats the condition and action of a conditional rule already taken changes no decision
// and takes no place. The compiler takes its rules through this, and the user is told what it left
// out from the same steps, so that what the user reads is what the index does.
class RuleAdmission {
  public:
    static constexpr size_t maxConditionalRules = 64;

    enum class Refusal : uint8_t { noCondition, invalidDomain, deepDomain, conditionalLimit };

    // A rule of a list that will not be applied: its position in the list (from 0), the rule and
    // why.
    struct Unapplied {
        size_t position;
        Rule rule;
        Refusal refusal;

        // {"position": counted from 1, "reason": the refusal's name, "description": what it means,
        // "rule": the rule as the rules file writes it}.
        nlohmann::ordered_json toJSON() const;

        friend bool operator==(const Unapplied&, const Unapplied&) = default;
    };

    // The condition to compile for the next rule; none when the rule is left out (refusal() says
    // why) or repeats a conditional rule already taken (refusal() is none).
    std::optional<RuleMatcher> take(const Rule& rule);
    std::optional<Refusal> refusal() const { return refusal_; }

    // Whether a condition is tested one by one: limited to ports or to a network.
    static bool isConditional(const RuleMatcher& matcher);

    // The rules of `rules` the index will not apply, in order. Rules expired at `now` are left out
    // first, as the filter drops them before it compiles; positions still count them.
    static std::vector<Unapplied> unapplied(const std::vector<Rule>& rules, Date now);

    // A refusal's name in replies ("noCondition", ...) and its description for people.
    static std::string_view name(Refusal refusal);
    static std::string_view description(Refusal refusal);

  private:
    static Refusal whyNoMatcher(const Rule& rule);

    std::vector<std::pair<RuleAction, RuleMatcher>> conditionals_;
    std::optional<Refusal> refusal_;
};

}  // namespace tovrin
