#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "TovrinCore/organization/OrganizationPolicy.h"
#include "TovrinCore/rules/RuleSet.h"
#include "TovrinCore/values/AppIdentity.h"
#include "TovrinCore/values/AppIdentitySet.h"
#include "TovrinCore/values/Date.h"
#include "TovrinCore/values/SipHasher.h"

namespace tovrin {

// What importing a rule set would do, worked out before anything changes so that the user can
// confirm it: the rule set the import produces, already cleaned by the rule analysis, and counts of
// what happened to each incoming and current rule and list on the way.
struct RuleImportPlan {
    // Merge the incoming set into the current one, or put it in the current one's place.
    enum class Mode { merge, replace };
    static constexpr std::array<Mode, 2> allCases = {Mode::merge, Mode::replace};

    RuleSet result;
    // Incoming rules that are new and stay in `result`.
    int added = 0;
    // Incoming rules whose condition and action a current rule, or an earlier incoming rule, has.
    int alreadyPresent = 0;
    // Current rules that an incoming rule supersedes (merge only).
    int replaced = 0;
    // Incoming rules that are new but do not stay in `result` (an older or shorter-lived copy).
    int outdated = 0;
    // Incoming rules, not expired, without a condition the filter can apply.
    int invalid = 0;
    // Current rules a replace drops: all of them.
    int removed = 0;
    // Findings of the analysis of the combined rules that need attention.
    int needingAttention = 0;
    // Incoming list ids that are not known here, sorted, each once; they are not switched on.
    std::vector<std::string> skippedLists;

    // `knownLists` are the list ids that may be switched on; `policy`, `protectedApps` and `now` go
    // to the analysis, and `now` also decides which incoming rules have expired. Never fails.
    RuleImportPlan(const RuleSet& current, const RuleSet& incoming, Mode mode,
                   const absl::flat_hash_set<std::string, KeyedHash>& knownLists,
                   const std::optional<OrganizationPolicy>& policy,
                   const AppIdentitySet& protectedApps, Date now);

    // Whether applying the plan would leave `rules` exactly as it is.
    bool isNoOp(const RuleSet& rules) const { return result == rules; }

    friend bool operator==(const RuleImportPlan&, const RuleImportPlan&) = default;
};

inline void hashAppend(SipHasher& hasher, RuleImportPlan::Mode mode) {
    hasher.add(static_cast<uint8_t>(mode));
}

}  // namespace tovrin
