#pragma once

#include <string>

#include "TovrinCore/organization/OrganizationPolicy.h"
#include "TovrinCore/organization/PropertyListWriter.h"
#include "TovrinCore/values/UUID.h"

namespace tovrin {

// The configuration profile an organization's administrator installs through device management:
// it turns on the content filter with the filter extension, allows that system extension (and
// keeps it from being removed in the user interface), and carries the policy as the filter's
// vendor configuration.
struct ManagedProfile {
    // What the profile points at.
    struct Target {
        // The companion app: the filter's plug-in bundle and the stem of every payload identifier.
        std::string appBundleID;
        // The filter system extension.
        std::string extensionBundleID;
        // The signing team of both.
        std::string teamID;

        Target(std::string appBundleID, std::string extensionBundleID, std::string teamID)
            : appBundleID(std::move(appBundleID)),
              extensionBundleID(std::move(extensionBundleID)),
              teamID(std::move(teamID)) {}
    };

    // Written unchanged: the caller chooses them (and keeps them to update an installed profile).
    struct Identifiers {
        UUID profile;
        UUID contentFilter;
        UUID systemExtension;
    };

    // The XML property list of the profile. The identifiers are inserted unchanged and the policy's
    // lists as they stand. Raises PropertyListWriter::WriteError when the writer refuses a value,
    // and likewise for an extension bundle identifier or team identifier holding '"' or '\', which
    // would break out of the quoted code requirement.
    static std::string mobileconfig(const OrganizationPolicy& policy, const Target& target,
                                    const Identifiers& identifiers);
};

}  // namespace tovrin
