/*
 * Resolves one flow in two passes. The first sorts the indices of the matching entries into blocks
 * and allows. The second checks each block, in input order, against every matching allow.
 */
#include "TovrinCore/rules/RuleResolution.h"

#include <vector>

namespace tovrin {

std::optional<RuleResolution::Result> RuleResolution::decide(std::span<const Entry> rules,
                                                             const std::optional<AppIdentity>& app,
                                                             std::optional<std::string_view> domain,
                                                             const std::optional<IPAddress>& address,
                                                             std::optional<uint16_t> port) {
    // Only entries that match the flow take part; blocks are then compared with those allows.
    std::vector<size_t> blocks, allows;
    for (size_t i = 0; i < rules.size(); ++i) {
        if (!rules[i].matcher.matches(app, domain, address, port)) continue;
        (rules[i].action == RuleAction::block ? blocks : allows).push_back(i);
    }
    for (size_t block : blocks) {
        const RuleMatcher& blockMatcher = rules[block].matcher;
        bool overridden = false;
        for (size_t allow : allows) {
            // A strict subset is required, so an allow with an identical condition never
            // overrides; any single such allow is enough.
            if (rules[allow].matcher.isStrictSubset(blockMatcher)) {
                overridden = true;
                break;
            }
        }
        // The first block in input order that is not overridden decides, even when a later block
        // would not be overridden either.
        if (!overridden) return Result{RuleAction::block, block};
    }
    // Reached when no block matches or every matching block is overridden; the earliest matching
    // allow then decides.
    if (!allows.empty()) return Result{RuleAction::allow, allows.front()};
    return std::nullopt;
}

}  // namespace tovrin
