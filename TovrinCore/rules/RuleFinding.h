#pragma once

#include <variant>
#include <vector>

#include "TovrinCore/rules/Rule.h"

namespace tovrin {

// One thing the rule analysis found about one rule of the analysed list. Findings are shown to
// people, rule by rule; the ones that need attention are those where the filter will not do what
// the rule seems to say.
struct RuleFinding {
    // A newer rule with the same condition and the opposite action replaces this one.
    struct Superseded {
        Rule by;
        friend bool operator==(const Superseded&, const Superseded&) = default;
    };
    // This rule lies inside the given wider rule of the opposite action.
    struct Exception {
        Rule to;
        friend bool operator==(const Exception&, const Exception&) = default;
    };
    // This allow rule is cut into by these partly overlapping block rules (one to five).
    struct Limited {
        std::vector<Rule> by;
        friend bool operator==(const Limited&, const Limited&) = default;
    };
    // The given rule of the same action already covers this one.
    struct Redundant {
        Rule coveredBy;
        friend bool operator==(const Redundant&, const Redundant&) = default;
    };
    // This allow rule and the given block rule have the same condition and both stay.
    struct Contradiction {
        Rule with;
        friend bool operator==(const Contradiction&, const Contradiction&) = default;
    };
    // Another rule with the same condition and action stays instead.
    struct Duplicate {
        friend bool operator==(const Duplicate&, const Duplicate&) = default;
    };
    // The rule has no condition the filter can apply.
    struct Invalid {
        friend bool operator==(const Invalid&, const Invalid&) = default;
    };
    // The organization's policy decides these flows instead.
    struct OverruledByOrganization {
        friend bool operator==(const OverruledByOrganization&, const OverruledByOrganization&) = default;
    };
    // A block rule for an app that the filter never blocks.
    struct ProtectedApp {
        friend bool operator==(const ProtectedApp&, const ProtectedApp&) = default;
    };
    // A conditional rule beyond the ones the filter applies.
    struct NotApplied {
        friend bool operator==(const NotApplied&, const NotApplied&) = default;
    };

    using Kind = std::variant<Superseded, Exception, Limited, Redundant, Contradiction, Duplicate, Invalid,
                              OverruledByOrganization, ProtectedApp, NotApplied>;

    Rule rule;  // exactly as in the analysed list
    Kind kind;

    RuleFinding(Rule rule, Kind kind) : rule(std::move(rule)), kind(std::move(kind)) {}

    // True for contradictions, invalid rules, rules overruled by the organization, blocks of
    // protected apps and rules the filter does not apply.
    bool needsAttention() const;

    friend bool operator==(const RuleFinding&, const RuleFinding&) = default;
};

}  // namespace tovrin
