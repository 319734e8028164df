#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "TovrinCore/rules/Rule.h"
#include "TovrinCore/traffic/TrafficRecord.h"

namespace tovrin {

// How many recorded flows a rule acted on: the flows a block rule blocked, or the flows an allow
// rule let through, judged from traffic records alone (other rules, lists and the policy are not
// consulted, and the records' times are the caller's choice).
struct RuleUsage {
    // None for a rule with ports or a network, which records cannot judge: they keep neither.
    // Otherwise a record counts when it satisfies each condition the rule has: its app, its
    // signer, and its domain or a name below it (never an address). The count stops at the
    // largest value rather than wrapping.
    static std::optional<uint64_t> matches(const Rule& rule, std::span<const TrafficRecord> records);
};

}  // namespace tovrin
