#pragma once

#include <optional>
#include <string>
#include <vector>

#include "TovrinCore/values/AppIdentity.h"
#include "TovrinCore/values/AppIdentitySet.h"
#include "TovrinCore/values/SipHasher.h"

namespace tovrin {

// The product's own apps: the companion app and the filter, signed by the product's team. They
// stay allowed when the user's mode blocks new apps, so that the user can never lock out the app
// that controls the filter.
struct TovrinApps {
    // One identity per present, non-empty identifier, all signed by the team; the empty set when
    // the team is absent or empty, since an own app cannot be recognised without its signer.
    static AppIdentitySet identities(
        const std::optional<std::string>& teamID, const std::vector<std::optional<std::string>>& identifiers);
};

}  // namespace tovrin
