/*
 * Tests ManagedProfile::mobileconfig, which turns an OrganizationPolicy, a Target of bundle
 * identifiers and a team id, and three UUIDs into a configuration profile. Each test reads the
 * written profile back through test::readBack as JSON and compares JSON values; when that
 * read-back yields nothing, the test is skipped. The cases cover the full key set, how the
 * organization name shapes the profile, UUID formatting, and inputs that mobileconfig must reject
 * with PropertyListWriter::WriteError.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "TovrinCore/organization/ManagedProfile.h"
#include "tests/organization/PropertyListReadBack.h"

namespace tovrin {
namespace {

using json = nlohmann::json;

UUID uuid(std::string_view text) {
    return UUID::fromText(text).value();
}

// As the expected profile shows, the first id becomes PluginBundleID, the second the filter data
// provider and the identifier in the designated requirement, and the third the team id that
// anchors that requirement and keys the system-extension dictionaries.
const ManagedProfile::Target target("com.example.tovrin", "com.example.tovrin.filter", "ABCDE12345");
// In order, the UUIDs of the profile itself, the filter payload and the system-extension payload.
const ManagedProfile::Identifiers identifiers{uuid("0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3"),
                                              uuid("11111111-2222-4333-8444-555555555555"),
                                              uuid("FFFFFFFF-EEEE-4DDD-BCCC-BBBBBBBBBBBB")};

// The profile as xmllint and plistlib read it; none when they are not installed.
std::optional<json> profile(const OrganizationPolicy& policy,
                            const ManagedProfile::Target& target = tovrin::target,
                            const ManagedProfile::Identifiers& identifiers = tovrin::identifiers) {
    return test::readBack(ManagedProfile::mobileconfig(policy, target, identifiers));
}

constexpr const char* missingTools = "xmllint or python3 is not installed";

// The whole profile, written out by hand: every key and value an administrator's machine reads.
TEST(ManagedProfile, AFullPolicyReadsBackAsWritten) {
    OrganizationPolicy policy;
    // Ampersand, angle brackets and quotes must pass through the property-list writing and come
    // back unchanged.
    policy.organization = "Acme & Sons <R&D> \"Ops\"";
    policy.blockedDomains = {"ads.example", "tracker.example.net"};
    policy.allowedDomains = {"intranet.example"};
    policy.blockedApps = {"com.example.Game", "/usr/local/bin/miner"};
    policy.requiredBlocklists = {"pomvel-threats"};
    // The & in the query string must also come back as written.
    policy.blocklistURLs = {"https://lists.example/block.txt?a=1&b=2"};
    policy.blockNewApps = true;
    policy.allowLocalNetwork = true;
    policy.allowPause = true;
    // allowUserRules false, and blockEverything left at its default, must still be written and
    // read back as false.
    policy.allowUserRules = false;

    const auto read = profile(policy);
    if (!read) GTEST_SKIP() << missingTools;
    // UUIDs given in lower case come back upper case, and the display name joins Tovrin and the
    // organization with an en dash.
    const json expected = json::parse(R"({
      "PayloadType": "Configuration",
      "PayloadIdentifier": "com.example.tovrin.managed",
      "PayloadUUID": "0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3",
      "PayloadVersion": 1,
      "PayloadScope": "System",
      "PayloadDisplayName": "Tovrin \u2013 Acme & Sons <R&D> \"Ops\"",
      "PayloadDescription": "Turns on the Tovrin network filter and applies the organization's blocking policy.",
      "PayloadOrganization": "Acme & Sons <R&D> \"Ops\"",
      "PayloadContent": [
        {
          "PayloadType": "com.apple.webcontent-filter",
          "PayloadIdentifier": "com.example.tovrin.managed.filter",
          "PayloadUUID": "11111111-2222-4333-8444-555555555555",
          "PayloadVersion": 1,
          "PayloadDisplayName": "Tovrin Filter",
          "FilterType": "Plugin",
          "UserDefinedName": "Tovrin",
          "PluginBundleID": "com.example.tovrin",
          "FilterSockets": true,
          "FilterPackets": false,
          "FilterBrowsers": false,
          "FilterGrade": "firewall",
          "FilterDataProviderBundleIdentifier": "com.example.tovrin.filter",
          "FilterDataProviderDesignatedRequirement": "anchor apple generic and identifier \"com.example.tovrin.filter\" and certificate leaf[subject.OU] = \"ABCDE12345\"",
          "Organization": "Acme & Sons <R&D> \"Ops\"",
          "VendorConfig": {
            "Organization": "Acme & Sons <R&D> \"Ops\"",
            "BlockedDomains": ["ads.example", "tracker.example.net"],
            "AllowedDomains": ["intranet.example"],
            "BlockedApps": ["com.example.Game", "/usr/local/bin/miner"],
            "RequiredBlocklists": ["pomvel-threats"],
            "BlocklistURLs": ["https://lists.example/block.txt?a=1&b=2"],
            "BlockNewApps": true,
            "BlockEverything": false,
            "AllowLocalNetwork": true,
            "AllowPause": true,
            "AllowUserRules": false
          }
        },
        {
          "PayloadType": "com.apple.system-extension-policy",
          "PayloadIdentifier": "com.example.tovrin.managed.extension",
          "PayloadUUID": "FFFFFFFF-EEEE-4DDD-BCCC-BBBBBBBBBBBB",
          "PayloadVersion": 1,
          "PayloadDisplayName": "Tovrin System Extension",
          "AllowedSystemExtensions": {"ABCDE12345": ["com.example.tovrin.filter"]},
          "AllowedSystemExtensionTypes": {"ABCDE12345": ["NetworkExtension"]},
          "NonRemovableFromUISystemExtensions": {"ABCDE12345": ["com.example.tovrin.filter"]}
        }
      ]
    })");
    // On failure, the whole read-back profile is printed beside the mismatch.
    EXPECT_EQ(*read, expected) << read->dump(2);
}

TEST(ManagedProfile, TheOrganizationNamesTheProfileOnlyWhenItIsNotEmpty) {
    // What a default policy writes: empty lists, AllowUserRules true, every other switch false,
    // and no Organization key.
    const json defaultVendorConfig = json::parse(R"({
      "BlockedDomains": [], "AllowedDomains": [], "BlockedApps": [], "RequiredBlocklists": [],
      "BlocklistURLs": [], "BlockNewApps": false, "BlockEverything": false, "AllowLocalNetwork": false,
      "AllowPause": false, "AllowUserRules": true
    })");

    const auto readWithout = profile(OrganizationPolicy());
    if (!readWithout) GTEST_SKIP() << missingTools;
    const json& without = *readWithout;
    EXPECT_EQ(without.at("PayloadDisplayName"), "Tovrin");
    EXPECT_FALSE(without.contains("PayloadOrganization"));
    // Without PayloadOrganization, 8 of the full profile's 9 top-level keys remain.
    EXPECT_EQ(without.size(), 8u);
    const json& withoutFilter = without.at("PayloadContent").at(0);
    EXPECT_FALSE(withoutFilter.contains("Organization"));
    // The filter payload has 15 keys, the full profile's 16 less Organization.
    EXPECT_EQ(withoutFilter.size(), 15u);
    EXPECT_EQ(withoutFilter.at("VendorConfig"), defaultVendorConfig);

    // An empty organization stays in the vendor configuration (the filter reads it as none).
    OrganizationPolicy emptyName;
    emptyName.organization = "";
    // value() relies on the read-back having succeeded for the default policy above.
    const json empty = profile(emptyName).value();
    EXPECT_EQ(empty.at("PayloadDisplayName"), "Tovrin");
    EXPECT_FALSE(empty.contains("PayloadOrganization"));
    EXPECT_FALSE(empty.at("PayloadContent").at(0).contains("Organization"));
    json withEmptyName = defaultVendorConfig;
    // Unlike the unset organization of a default policy, an empty one is kept in VendorConfig as
    // an empty Organization.
    withEmptyName["Organization"] = "";
    EXPECT_EQ(empty.at("PayloadContent").at(0).at("VendorConfig"), withEmptyName);

    // A long name goes in uncut.
    OrganizationPolicy longName;
    // The 300-character name appears uncut in all three places the organization is written.
    longName.organization = std::string(300, 'x');
    const json named = profile(longName).value();
    EXPECT_EQ(named.at("PayloadDisplayName"), "Tovrin \u2013 " + std::string(300, 'x'));
    EXPECT_EQ(named.at("PayloadOrganization"), std::string(300, 'x'));
    EXPECT_EQ(named.at("PayloadContent").at(0).at("Organization"), std::string(300, 'x'));
}

TEST(ManagedProfile, EqualIdentifiersAreWrittenUnchanged) {
    // All three payloads may share one UUID, and each copy reads back in upper case.
    const UUID same = uuid("abcdefab-cdef-4abc-8def-abcdefabcdef");
    const auto readBack = profile(OrganizationPolicy(), target, {same, same, same});
    if (!readBack) GTEST_SKIP() << missingTools;
    const json& read = *readBack;
    EXPECT_EQ(read.at("PayloadUUID"), "ABCDEFAB-CDEF-4ABC-8DEF-ABCDEFABCDEF");
    EXPECT_EQ(read.at("PayloadContent").at(0).at("PayloadUUID"), "ABCDEFAB-CDEF-4ABC-8DEF-ABCDEFABCDEF");
    EXPECT_EQ(read.at("PayloadContent").at(1).at("PayloadUUID"), "ABCDEFAB-CDEF-4ABC-8DEF-ABCDEFABCDEF");
}

TEST(ManagedProfile, RefusesWhatWouldBreakTheFileOrTheCodeRequirement) {
    using Target = ManagedProfile::Target;
    const OrganizationPolicy policy;
    // A quote or a backslash in the filter id or team id would change the designated requirement
    // these ids are quoted into, and a control character or a byte that is not valid UTF-8 cannot
    // go into the file; each must throw WriteError rather than yield a profile.
    for (const Target& bad : {
             Target("com.example.tovrin", "com.example.filter\" or anchor apple \"x", "ABCDE12345"),
             Target("com.example.tovrin", "com.example.filter\\", "ABCDE12345"),
             Target("com.example.tovrin", "com.example.filter", "ABCDE\"12345"),
             Target("com.example.tovrin", "com.example.filter", "ABCDE\\12345"),
             Target("com.example.tovrin\x01", "com.example.filter", "ABCDE12345"),
             Target("com.example.tovrin", "com.example.filter", "ABCDE\xff"),
         }) {
        SCOPED_TRACE(bad.extensionBundleID + " / " + bad.teamID);
        EXPECT_THROW(ManagedProfile::mobileconfig(policy, bad, identifiers), PropertyListWriter::WriteError);
    }

    OrganizationPolicy controlCharacter;
    // One control character in one domain of the list rejects the whole profile.
    controlCharacter.blockedDomains = {"fine.example", "bell\a.example"};
    EXPECT_THROW(ManagedProfile::mobileconfig(controlCharacter, target, identifiers),
                 PropertyListWriter::WriteError);
    OrganizationPolicy brokenName;
    // The name ends in an incomplete UTF-8 sequence, which the writer must refuse.
    brokenName.organization = "Acme \xe2\x80";
    EXPECT_THROW(ManagedProfile::mobileconfig(brokenName, target, identifiers),
                 PropertyListWriter::WriteError);
}

}  // namespace
}  // namespace tovrin
