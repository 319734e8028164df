#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "TovrinCore/organization/OrganizationPolicy.h"
#include "TovrinCore/rules/Rule.h"
#include "TovrinCore/rules/RuleReport.h"
#include "TovrinCore/values/AppIdentity.h"
#include "TovrinCore/values/AppIdentitySet.h"
#include "TovrinCore/values/Date.h"
#include "TovrinCore/values/SipHasher.h"

namespace tovrin {

// Looks at a user's rule list the way the filter will apply it and reports, rule by rule, what is
// wrong or worth knowing, together with the cleaned list. Pure functions over values.
struct RuleAnalyzer {
    // The passes that compare rules with each other run only up to this many kept rules.
    static constexpr size_t maxPairwiseRules = 1500;

    // Expired rules (at `now`) are dropped silently; `protectedApps` are the apps the filter never
    // blocks. Never fails.
    static RuleReport analyze(const std::vector<Rule>& rules, const std::optional<OrganizationPolicy>& policy,
                              const AppIdentitySet& protectedApps, Date now);

    // The allow rule covering exactly the flows both rules cover, created `now` and without
    // expiry; none when either rule has no condition or no single condition covers the shared
    // flows. Added next to an allow rule and a block that cuts into it, it makes the overlap an
    // explicit exception.
    static std::optional<Rule> exception(const Rule& first, const Rule& second, Date now);
};

}  // namespace tovrin
