#include "TovrinCore/organization/ManagedProfile.h"

#include <string_view>

namespace tovrin {

namespace {

using Dictionary = PropertyListValue::Dictionary;
using Array = PropertyListValue::Array;

// A quoted string of the requirement language ends at '"' and escapes with '\'; either one would
// let the identifier rewrite the requirement the operating system checks the extension against.
void checkQuotable(std::string_view text) {
    if (text.find_first_of("\"\\") != std::string_view::npos) {
        throw PropertyListWriter::WriteError("an identifier that cannot be quoted in a code requirement");
    }
}

bool hasOrganization(const OrganizationPolicy& policy) {
    return policy.organization && !policy.organization->empty();
}

// One entry, the team identifier to a one-element array.
PropertyListValue byTeam(const std::string& teamID, const std::string& entry) {
    return Dictionary{{teamID, Array{entry}}};
}

// The code requirement the filter extension must satisfy:
// anchor apple generic and identifier "E" and certificate leaf[subject.OU] = "T".
std::string designatedRequirement(const ManagedProfile::Target& target) {
    checkQuotable(target.extensionBundleID);
    checkQuotable(target.teamID);
    return "anchor apple generic and identifier \"" + target.extensionBundleID +
           "\" and certificate leaf[subject.OU] = \"" + target.teamID + "\"";
}

}  // namespace

std::string ManagedProfile::mobileconfig(const OrganizationPolicy& policy, const Target& target,
                                         const Identifiers& identifiers) {
    const std::string stem = target.appBundleID + ".managed";

    Dictionary filter{
        {"PayloadType", "com.apple.webcontent-filter"},
        {"PayloadIdentifier", stem + ".filter"},
        {"PayloadUUID", identifiers.contentFilter.text()},
        {"PayloadVersion", 1},
        {"PayloadDisplayName", "Tovrin Filter"},
        {"FilterType", "Plugin"},
        {"UserDefinedName", "Tovrin"},
        {"PluginBundleID", target.appBundleID},
        {"FilterSockets", true},
        {"FilterPackets", false},
        {"FilterBrowsers", false},
        {"FilterGrade", "firewall"},
        {"FilterDataProviderBundleIdentifier", target.extensionBundleID},
        {"FilterDataProviderDesignatedRequirement", designatedRequirement(target)},
        {"VendorConfig", policy.vendorConfiguration()},
    };
    if (hasOrganization(policy)) filter.emplace("Organization", *policy.organization);

    Dictionary systemExtension{
        {"PayloadType", "com.apple.system-extension-policy"},
        {"PayloadIdentifier", stem + ".extension"},
        {"PayloadUUID", identifiers.systemExtension.text()},
        {"PayloadVersion", 1},
        {"PayloadDisplayName", "Tovrin System Extension"},
        {"AllowedSystemExtensions", byTeam(target.teamID, target.extensionBundleID)},
        {"AllowedSystemExtensionTypes", byTeam(target.teamID, "NetworkExtension")},
        {"NonRemovableFromUISystemExtensions", byTeam(target.teamID, target.extensionBundleID)},
    };

    Dictionary profile{
        {"PayloadType", "Configuration"},
        {"PayloadIdentifier", stem},
        {"PayloadUUID", identifiers.profile.text()},
        {"PayloadVersion", 1},
        {"PayloadScope", "System"},
        // "Tovrin", an en dash (U+2013) between single blanks, and the organization.
        {"PayloadDisplayName",
         hasOrganization(policy) ? "Tovrin \xE2\x80\x93 " + *policy.organization : "Tovrin"},
        {"PayloadDescription",
         "Turns on the Tovrin network filter and applies the organization's blocking policy."},
        {"PayloadContent", Array{std::move(filter), std::move(systemExtension)}},
    };
    if (hasOrganization(policy)) profile.emplace("PayloadOrganization", *policy.organization);

    return PropertyListWriter::xml(profile);
}

}  // namespace tovrin
