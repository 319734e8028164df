#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "TovrinCore/organization/PropertyListValue.h"
#include "TovrinCore/values/AppIdentity.h"

namespace tovrin {

// What an organization's administrator requires of the filter on a managed machine. It arrives as
// the filter's vendor configuration; reading one applies the limits and entry checks below, while
// the JSON form carries a policy as it stands.
struct OrganizationPolicy {
    // The keys of the vendor configuration.
    struct Key {
        static constexpr std::string_view organization = "Organization";
        static constexpr std::string_view blockedDomains = "BlockedDomains";
        static constexpr std::string_view allowedDomains = "AllowedDomains";
        static constexpr std::string_view blockedApps = "BlockedApps";
        static constexpr std::string_view requiredBlocklists = "RequiredBlocklists";
        static constexpr std::string_view blocklistURLs = "BlocklistURLs";
        static constexpr std::string_view blockNewApps = "BlockNewApps";
        static constexpr std::string_view blockEverything = "BlockEverything";
        static constexpr std::string_view allowLocalNetwork = "AllowLocalNetwork";
        static constexpr std::string_view allowPause = "AllowPause";
        static constexpr std::string_view allowUserRules = "AllowUserRules";
    };

    // Entries kept of each list when a vendor configuration is read.
    static constexpr int maxDomains = 50000;
    static constexpr int maxApps = 1000;
    static constexpr int maxBlocklistURLs = 4;

    std::optional<std::string> organization;      // for display
    std::vector<std::string> blockedDomains;      // normalised, with their subdomains
    std::vector<std::string> allowedDomains;      // normalised, with their subdomains; wins a tie
    std::vector<std::string> blockedApps;         // bundle identifiers or executable paths
    std::vector<std::string> requiredBlocklists;  // list ids, on for every app
    std::vector<std::string> blocklistURLs;       // HTTPS addresses of further lists
    bool blockNewApps = false;
    bool blockEverything = false;
    bool allowLocalNetwork = false;
    bool allowPause = false;
    bool allowUserRules = true;

    // The policy of a vendor configuration; none without a dictionary, or when the dictionary
    // holds none of the keys of Key.
    static std::optional<OrganizationPolicy> fromVendorConfiguration(
        const std::optional<PropertyListValue::Dictionary>& configuration);
    static std::optional<OrganizationPolicy> fromVendorConfiguration(
        const PropertyListValue::Dictionary& configuration);
    // The policy as a vendor configuration; reading it back gives an equal policy when every entry
    // passes the reader's checks.
    PropertyListValue::Dictionary vendorConfiguration() const;

    bool isEmpty() const { return *this == OrganizationPolicy(); }
    bool usesUserRules() const { return allowUserRules && !blockEverything; }
    bool blocksUnidentifiedApps() const { return !blockedApps.empty() || blockNewApps; }
    // Whether an entry equals the app's identifier exactly; the signer plays no part.
    bool blocks(const AppIdentity& app) const;
    // requiredBlocklists, then the id of each address in blocklistURLs; duplicates stay.
    std::vector<std::string> requiredListIDs() const;

    // The id under which the list at this address is installed: "custom-" and the FNV-1a 64 hash
    // of the address's bytes in base 36. The same in every process and on every machine.
    static std::string listID(std::string_view address);

    // Parsers of what an administrator types; each drops refused entries and later duplicates.
    static std::vector<std::string> domains(std::string_view text);
    static std::vector<std::string> apps(std::string_view text);
    static std::vector<std::string> listAddresses(std::string_view text);

    nlohmann::ordered_json toJSON() const;
    static OrganizationPolicy fromJSON(const nlohmann::json& json);

    friend bool operator==(const OrganizationPolicy&, const OrganizationPolicy&) = default;

  private:
    static std::vector<std::string> readDomainList(const PropertyListValue* value);
    static std::optional<std::string> validAppEntry(std::string_view entry);
    static std::optional<std::string> validBlocklistAddress(std::string_view entry);
};

}  // namespace tovrin
