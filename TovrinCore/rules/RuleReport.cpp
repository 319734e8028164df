/*
 * Answers two read-only questions about a report's findings, each by a single linear scan that
 * keeps the findings' stored order.
 */
#include "TovrinCore/rules/RuleReport.h"

namespace tovrin {

std::vector<RuleFinding> RuleReport::needingAttention() const {
    std::vector<RuleFinding> result;
    for (const auto& finding : findings) {
        if (finding.needsAttention()) result.push_back(finding);
    }
    return result;
}

std::optional<RuleFinding> RuleReport::finding(const Rule& rule) const {
    const RuleFinding* first = nullptr;
    for (const auto& finding : findings) {
        if (!(finding.rule == rule)) continue;
        // Returns at the first match that needs attention. Otherwise the pointer keeps the
        // earliest match, so one pass is enough.
        if (finding.needsAttention()) return finding;
        if (!first) first = &finding;
    }
    if (first) return *first;
    return std::nullopt;
}

}  // namespace tovrin
