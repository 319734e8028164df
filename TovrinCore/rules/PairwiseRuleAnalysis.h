#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "TovrinCore/rules/Rule.h"
#include "TovrinCore/rules/RuleFinding.h"
#include "TovrinCore/rules/RuleMatcher.h"
#include "TovrinCore/values/SipHasher.h"

namespace tovrin {

// The passes of the rule analysis that compare each kept rule with the others: redundant rules,
// exceptions to wider rules, and allow rules cut into by partly overlapping blocks.
//
// Asked naively, the redundancy question compares every rule with every pair of others, which at
// a list of 1500 rules is billions of matcher comparisons. Instead the containment and overlap of
// every pair is computed once (RuleRelations) and each question becomes a few word operations
// over bit rows, giving the same answers in a small, bounded time.
struct PairwiseRuleAnalysis {
    struct Entry {
        const Rule* rule;
        const RuleMatcher* matcher;
        // Equal matchers, and only they, share an id.
        size_t matcherID;
    };

    // At most this many rules are named by one limited finding.
    static constexpr size_t maxLimitingRules = 5;

    // Appends the findings of the kept list (in kept-list order) to `findings`. `keptMatchers`
    // holds the matcher of every kept rule.
    static void run(std::span<const Entry> kept,
                    const absl::flat_hash_map<RuleMatcher, size_t, KeyedHash>& keptMatchers,
                    std::vector<RuleFinding>& findings);
};

}  // namespace tovrin
