/*
 * Turns the product team and a list of optional identifiers into a set of team-signed identities,
 * skipping absent or empty identifiers and returning an empty set without a team.
 */
#include "TovrinCore/values/TovrinApps.h"

namespace tovrin {

AppIdentitySet TovrinApps::identities(
    const std::optional<std::string>& teamID, const std::vector<std::optional<std::string>>& identifiers) {
    AppIdentitySet apps;
    if (!teamID || teamID->empty()) return apps;
    for (const auto& identifier : identifiers) {
        if (identifier && !identifier->empty())
            apps.insert(AppIdentity(AppIdentity::Signer::team(*teamID), *identifier));
    }
    return apps;
}

}  // namespace tovrin
