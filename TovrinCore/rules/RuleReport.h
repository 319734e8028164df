#pragma once

#include <optional>
#include <vector>

#include "TovrinCore/rules/Rule.h"
#include "TovrinCore/rules/RuleFinding.h"

namespace tovrin {

// The result of analysing a rule list: the cleaned list (expired rules, duplicates and superseded
// rules removed, invalid rules kept, in input order) and every finding, in the order found.
struct RuleReport {
    std::vector<Rule> rules;
    std::vector<RuleFinding> findings;

    RuleReport() = default;
    RuleReport(std::vector<Rule> rules, std::vector<RuleFinding> findings)
        : rules(std::move(rules)), findings(std::move(findings)) {}

    // The findings that need attention, in their order.
    std::vector<RuleFinding> needingAttention() const;

    // The finding to show next to a rule (compared in all eight fields): its first finding that
    // needs attention, else its first finding, else none.
    std::optional<RuleFinding> finding(const Rule& rule) const;

    friend bool operator==(const RuleReport&, const RuleReport&) = default;
};

}  // namespace tovrin
