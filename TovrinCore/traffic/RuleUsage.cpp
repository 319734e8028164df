/*
 * Counts the flows a rule acted on by filtering records through satisfies() and summing, for each
 * matching record, its blocked flows for a block rule or its unblocked flows otherwise.
 */
#include "TovrinCore/traffic/RuleUsage.h"

#include "TovrinCore/values/Hostname.h"
#include "TovrinCore/values/Saturating.h"

namespace tovrin {

namespace {

bool satisfies(const TrafficRecord& record, const Rule& rule) {
    if (rule.app && record.app != rule.app) return false;
    // A signer condition fails for a record without an app.
    if (rule.signer && !(record.app && record.app->signer == *rule.signer)) return false;
    if (rule.domain && (record.hostIsAddress || !Hostname::isEqualOrSubdomain(record.host, *rule.domain)))
        return false;
    return true;
}

}  // namespace

std::optional<uint64_t> RuleUsage::matches(const Rule& rule, std::span<const TrafficRecord> records) {
    if (rule.ports || rule.network) return std::nullopt;
    uint64_t count = 0;
    for (const auto& record : records) {
        if (!satisfies(record, rule)) continue;
        // For a rule that is not a block rule, 10 flows with 3 blocked give 7; a record with more
        // blocked flows than flows gives 0 rather than wrapping.
        const uint64_t acted = rule.action == RuleAction::block ? record.blockedFlows
                               : record.flows > record.blockedFlows ? record.flows - record.blockedFlows
                                                                    : 0;
        count = Saturating::add(count, acted);
    }
    return count;
}

}  // namespace tovrin
