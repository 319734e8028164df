// Feeds arbitrary text to the policy's parsers of typed domains, apps and list addresses, and
// reads the results back through a vendor configuration.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "TovrinCore/organization/OrganizationPolicy.h"
#include "TovrinCore/policy/BlocklistSource.h"
#include "TovrinCore/values/Hostname.h"

using namespace tovrin;

namespace {

// Traps on any duplicate: the set drops repeated strings, so its size falls below the vector's.
void requireUnique(const std::vector<std::string>& entries) {
    if (std::set<std::string>(entries.begin(), entries.end()).size() != entries.size()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto domains = OrganizationPolicy::domains(text);
    requireUnique(domains);
    for (const auto& domain : domains) {
        // Each typed domain must already be in the canonical form Hostname::domain gives back, and
        // must have at least two labels.
        if (Hostname::domain(domain) != domain || domain.find('.') == std::string::npos) __builtin_trap();
    }

    const auto apps = OrganizationPolicy::apps(text);
    requireUnique(apps);
    for (const auto& app : apps) {
        if (app.empty() || app.size() > 255) __builtin_trap();
    }

    const auto addresses = OrganizationPolicy::listAddresses(text);
    requireUnique(addresses);
    for (const auto& address : addresses) {
        // Each address must be an https link of at most 2000 bytes, and the ID derived from it
        // must count as a custom list.
        if (!address.starts_with("https://") || address.size() > 2000) __builtin_trap();
        if (!BlocklistSource::isCustomID(OrganizationPolicy::listID(address))) __builtin_trap();
    }

    // What the parsers accept survives a vendor configuration, up to its caps.
    OrganizationPolicy policy;
    // Putting the raw text in as the organization name also runs the configuration writer over
    // arbitrary bytes.
    policy.organization = std::string(text);
    policy.blockedDomains = domains;
    policy.blockedApps = apps;
    policy.blocklistURLs = addresses;
    const auto read = OrganizationPolicy::fromVendorConfiguration(policy.vendorConfiguration());
    if (!read) __builtin_trap();
    // Domains must come back whole and in order, with no cap applied.
    if (read->blockedDomains != domains) __builtin_trap();
    // Only the app count is checked, capped at maxApps.
    if (read->blockedApps.size() != std::min<size_t>(apps.size(), OrganizationPolicy::maxApps))
        __builtin_trap();
    const size_t keptAddresses = std::min<size_t>(addresses.size(), OrganizationPolicy::maxBlocklistURLs);
    // The kept addresses must be the leading ones in their original order, and exactly as many as
    // the cap allows.
    if (!std::equal(read->blocklistURLs.begin(), read->blocklistURLs.end(), addresses.begin()) ||
        read->blocklistURLs.size() != keptAddresses) {
        __builtin_trap();
    }
    return 0;
}
