/*
 * Checks how OrganizationPolicy is read from a vendor configuration dictionary, written back to
 * one, converted to and from JSON, and parsed from free text. fromVendorConfiguration yields no
 * policy when none of its keys is present, and key names must match exactly, including case.
 * Otherwise it keeps the entries that pass its checks, in input order, drops the rest and caps
 * list lengths. Most tests build a dictionary, parse it through the read helper and compare the
 * surviving fields. The JSON form applies no limits but throws on missing or mistyped fields, and
 * the text parsers split on separators before applying their own checks.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TovrinCore/organization/OrganizationPolicy.h"
#include "TovrinCore/policy/BlocklistSource.h"
#include "TovrinCore/values/DecodingError.h"
#include "tests/support/NumberedText.h"

namespace tovrin {
namespace {

using test::numbered;

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Dictionary = PropertyListValue::Dictionary;
using Array = PropertyListValue::Array;
using Texts = std::vector<std::string>;

// A missing policy fails the test through EXPECT_TRUE, but the helper still returns a default
// policy so the caller's later checks run instead of dereferencing an empty optional.
OrganizationPolicy read(Dictionary configuration) {
    auto policy = OrganizationPolicy::fromVendorConfiguration(configuration);
    EXPECT_TRUE(policy);
    return policy.value_or(OrganizationPolicy());
}

// Wraps plain strings as text values so that list-valued keys can be built in one expression.
Array texts(const std::vector<std::string>& values) {
    Array array;
    for (const auto& value : values) array.emplace_back(value);
    return array;
}

// No configuration, an empty dictionary and keys that are absent or differ only in case all give
// nullopt rather than an empty policy.
TEST(OrganizationPolicy, NoPolicyWithoutItsKeys) {
    EXPECT_EQ(OrganizationPolicy::fromVendorConfiguration(std::nullopt), std::nullopt);
    EXPECT_EQ(OrganizationPolicy::fromVendorConfiguration(Dictionary{}), std::nullopt);
    EXPECT_EQ(OrganizationPolicy::fromVendorConfiguration(Dictionary{{"rules", Array{}}}), std::nullopt);
    // "allowUserRules" with a lowercase first letter is not recognised, although "AllowUserRules"
    // is.
    EXPECT_EQ(OrganizationPolicy::fromVendorConfiguration(Dictionary{{"allowUserRules", false}}),
              std::nullopt);
}

// A default policy counts as empty, uses user rules, does not block unidentified apps and requires
// no lists.
TEST(OrganizationPolicy, ADefaultPolicy) {
    const OrganizationPolicy policy;
    EXPECT_TRUE(policy.isEmpty());
    EXPECT_TRUE(policy.usesUserRules());
    EXPECT_FALSE(policy.blocksUnidentifiedApps());
    EXPECT_THAT(policy.requiredListIDs(), IsEmpty());

    // A recognised key with an unusable value still produces a policy, but one equal to the
    // default and therefore empty.
    const auto unusable = read({{"AllowUserRules", "yes"}});
    EXPECT_TRUE(unusable.isEmpty());
    EXPECT_EQ(unusable, policy);

    // An explicit false differs from the default (true), so the policy is no longer empty.
    const auto noUserRules = read({{"AllowUserRules", false}});
    EXPECT_FALSE(noUserRules.isEmpty());
    EXPECT_FALSE(noUserRules.usesUserRules());
}

TEST(OrganizationPolicy, Switches) {
    const auto all = read({{"BlockNewApps", true},
                           {"BlockEverything", true},
                           {"AllowLocalNetwork", true},
                           {"AllowPause", true},
                           {"AllowUserRules", false}});
    EXPECT_TRUE(all.blockNewApps && all.blockEverything && all.allowLocalNetwork && all.allowPause);
    EXPECT_FALSE(all.allowUserRules);
    EXPECT_FALSE(all.usesUserRules());
    // BlockEverything alone turns user rules off even though allowUserRules keeps its default of
    // true.
    EXPECT_FALSE(read({{"BlockEverything", true}}).usesUserRules());

    // Numbers 0 and 1 are Booleans; other numbers and texts are not, and leave the default.
    struct Case {
        PropertyListValue value;
        bool blockEverything;
        bool allowUserRules;
    };
    // Each case feeds the same value to both keys, so the expected pair shows whether the value
    // counted as a Boolean. For example, 2 leaves both defaults: blockEverything false and
    // allowUserRules true.
    const std::vector<Case> cases = {
        {int64_t{1}, true, true}, {int64_t{0}, false, false}, {int64_t{2}, false, true},
        {1.0, false, true},       {"true", false, true},      {Array{}, false, true},
    };
    for (const auto& c : cases) {
        const auto policy = read({{"BlockEverything", c.value}, {"AllowUserRules", c.value}});
        // The value's kind is printed as a number so that a failure shows which case went wrong.
        EXPECT_EQ(policy.blockEverything, c.blockEverything) << static_cast<int>(c.value.kind());
        EXPECT_EQ(policy.allowUserRules, c.allowUserRules) << static_cast<int>(c.value.kind());
    }
}

TEST(OrganizationPolicy, Organization) {
    // An empty name and a non-text value both leave the organization unset.
    EXPECT_EQ(read({{"Organization", ""}}).organization, std::nullopt);
    EXPECT_EQ(read({{"Organization", int64_t{5}}}).organization, std::nullopt);
    // Surrounding blanks are kept as they are.
    EXPECT_EQ(read({{"Organization", "  Example Corp "}}).organization, "  Example Corp ");
    // Longer names are cut to 100 characters: 150 'x' become 100.
    EXPECT_EQ(read({{"Organization", std::string(150, 'x')}}).organization, std::string(100, 'x'));

    // A flag is two scalars and one character; an e with a combining accent is one character too.
    const std::string flag = "\xF0\x9F\x87\xA8\xF0\x9F\x87\xAD";
    const std::string accented = "e\xCC\x81";
    std::string text;
    // Sixty repetitions of one flag and one accented letter make 120 characters. The cut keeps the
    // first 100, which is 50 repetitions, so neither pair is split.
    for (int i = 0; i < 60; ++i) text += flag + accented;
    std::string expected;
    for (int i = 0; i < 50; ++i) expected += flag + accented;
    EXPECT_EQ(read({{"Organization", text}}).organization, expected);
    // A single flag is kept whole even though it spans several scalars.
    EXPECT_EQ(read({{"Organization", flag}}).organization, flag);
}

TEST(OrganizationPolicy, DomainLists) {
    // A single text where an array is expected gives an empty list rather than one entry.
    EXPECT_THAT(read({{"BlockedDomains", "ads.example.com"}}).blockedDomains, IsEmpty());
    // The mixed-case name with a trailing dot is lowercased and loses the dot. The IP address,
    // URL, wildcard, empty text and integer are dropped. The repeated name and the single-label
    // name are kept, as is the xn-- name.
    Array entries = texts({"Ads.Example.COM.", "192.168.1.1", "https://site.example/path", "*.wild.example",
                           "", "ads.example.com", "xn--bcher-kva.example", "single"});
    entries.emplace_back(int64_t{42});
    const auto policy = read({{"BlockedDomains", entries}, {"AllowedDomains", texts({"ok.example.org"})}});
    EXPECT_THAT(policy.blockedDomains,
                ElementsAre("ads.example.com", "ads.example.com", "xn--bcher-kva.example", "single"));
    EXPECT_THAT(policy.allowedDomains, ElementsAre("ok.example.org"));
}

TEST(OrganizationPolicy, DomainListCap) {
    Array entries;
    // The invalid first entry does not use up a place under the cap.
    entries.emplace_back("not a domain");
    for (int i = 0; i < 60000; ++i) entries.emplace_back(numbered("d", i, ".example"));
    const auto policy = read({{"AllowedDomains", entries}});
    // Of 60000 valid names, only the first 50000 are kept, d0 through d49999.
    ASSERT_EQ(policy.allowedDomains.size(), 50000u);
    EXPECT_EQ(policy.allowedDomains.front(), "d0.example");
    EXPECT_EQ(policy.allowedDomains.back(), "d49999.example");
}

TEST(OrganizationPolicy, BlockedApps) {
    // "com." plus 251 letters is exactly 255 characters and is kept, while the 256-character
    // variant built from it below is dropped.
    const std::string id255 = "com." + std::string(251, 'a');
    Array entries = texts({" \tcom.example.app\n", "nodots", "com.example app", "com.exämple.app",
                           "/Applications/My App.app/Contents/MacOS/My App", "  ", "", id255, id255 + "b",
                           "Com.Example.Case", "org.under_score-dash.1"});
    entries.emplace_back(true);
    const auto policy = read({{"BlockedApps", entries}});
    // Blanks, tabs and newlines around an identifier are trimmed. Entries without a dot, with an
    // inner space or with a non-ASCII letter are dropped, as are blanks and the Boolean. An
    // absolute path is kept even with spaces, and case is preserved.
    EXPECT_THAT(policy.blockedApps,
                ElementsAre("com.example.app", "/Applications/My App.app/Contents/MacOS/My App", id255,
                            "Com.Example.Case", "org.under_score-dash.1"));
    // A non-empty app list is enough here, since blockNewApps stays false.
    EXPECT_TRUE(policy.blocksUnidentifiedApps());

    Array many;
    for (int i = 0; i < 1200; ++i) many.emplace_back(numbered("com.example.app", i));
    // 1200 identifiers are cut to the first 1000.
    EXPECT_EQ(read({{"BlockedApps", many}}).blockedApps.size(), 1000u);
}

TEST(OrganizationPolicy, RequiredBlocklists) {
    Array entries;
    entries.emplace_back(int64_t{3});
    // The integer is dropped. The ten texts keep their leading blank, and only the first eight are
    // kept.
    for (int i = 0; i < 10; ++i) entries.emplace_back(numbered(" id", i));
    EXPECT_THAT(read({{"RequiredBlocklists", entries}}).requiredBlocklists,
                ElementsAre(" id0", " id1", " id2", " id3", " id4", " id5", " id6", " id7"));
}

TEST(OrganizationPolicy, BlocklistURLs) {
    const std::string long2001 = "https://lists.example/" + std::string(2001 - 22, 'a');
    const std::string long2000 = long2001.substr(0, 2000);
    const auto policy = read(
        {{"BlocklistURLs",
          texts({" https://lists.example/a.txt\n", "http://lists.example/b.txt",
                 "HTTPS://lists.example/c.txt", "https:///lists.example/d.txt", "https:/lists.example/e.txt",
                 "https://", "https:lists.example", "https://lists example/f.txt", long2001, long2000,
                 "https://[2001:db8::1]/g.txt", "https://h.example", "https://i.example/i.txt"})}});
    // Only these four survive, in input order. Plain http, an uppercase scheme, malformed slashes,
    // a missing host, a space in the host and the 2001-character address are all dropped, while a
    // bracketed IPv6 host and a bare host without a path are accepted.
    EXPECT_THAT(policy.blocklistURLs, ElementsAre("https://lists.example/a.txt", long2000,
                                                  "https://[2001:db8::1]/g.txt", "https://h.example"));
}

TEST(OrganizationPolicy, ListIDs) {
    // IDs take the form "custom-" followed by a value derived from the exact text.
    EXPECT_EQ(OrganizationPolicy::listID("abc"), "custom-3ij4032qvzk23");
    // The published FNV-1a 64 values of "" (cbf29ce484222325) and "a" (af63dc4c8601ec8c).
    EXPECT_EQ(OrganizationPolicy::listID(""), "custom-33niihzj4ux45");
    EXPECT_EQ(OrganizationPolicy::listID("a"), "custom-2o0ongoiv4rrg");
    const std::string address = "https://lists.example/a.txt";
    // A trailing blank and a change of host case both change the ID, so addresses are not
    // normalised before hashing.
    EXPECT_NE(OrganizationPolicy::listID(address), OrganizationPolicy::listID(address + " "));
    EXPECT_NE(OrganizationPolicy::listID(address), OrganizationPolicy::listID("https://Lists.example/a.txt"));
    // Even the ID of an empty address passes BlocklistSource::isCustomID.
    EXPECT_TRUE(BlocklistSource::isCustomID(OrganizationPolicy::listID(address)));
    EXPECT_TRUE(BlocklistSource::isCustomID(OrganizationPolicy::listID("")));

    const auto policy = read({{"RequiredBlocklists", texts({"pomvel-light"})},
                              {"BlocklistURLs", texts({address, "https://other.example/x", address})}});
    // Named lists come first, then one ID per address in order. The repeated address is kept in
    // blocklistURLs and so yields a repeated ID.
    EXPECT_THAT(policy.requiredListIDs(), ElementsAre("pomvel-light", OrganizationPolicy::listID(address),
                                                      OrganizationPolicy::listID("https://other.example/x"),
                                                      OrganizationPolicy::listID(address)));
}

TEST(OrganizationPolicy, BlocksApps) {
    OrganizationPolicy policy;
    policy.blockedApps = {"com.example.app", "/usr/local/bin/tool"};
    // Matching uses only the identifier or path, whatever the signer.
    EXPECT_TRUE(policy.blocks(AppIdentity(AppIdentity::Signer::apple(), "com.example.app")));
    EXPECT_TRUE(policy.blocks(AppIdentity(AppIdentity::Signer::team("ABCDE12345"), "com.example.app")));
    EXPECT_TRUE(policy.blocks(AppIdentity(AppIdentity::Signer::unverified(), "/usr/local/bin/tool")));
    // Matching is case-sensitive.
    EXPECT_FALSE(policy.blocks(AppIdentity(AppIdentity::Signer::apple(), "com.example.App")));
    EXPECT_FALSE(OrganizationPolicy().blocks(AppIdentity(AppIdentity::Signer::apple(), "com.example.app")));

    OrganizationPolicy newApps;
    newApps.blockNewApps = true;
    // blockNewApps alone also makes unidentified apps blocked.
    EXPECT_TRUE(newApps.blocksUnidentifiedApps());
}

TEST(OrganizationPolicy, VendorConfigurationRoundTrip) {
    const auto defaults = OrganizationPolicy().vendorConfiguration();
    // Defaults write ten keys, leaving Organization out while it is unset.
    EXPECT_EQ(defaults.size(), 10u);
    EXPECT_FALSE(defaults.contains("Organization"));
    EXPECT_EQ(defaults.at("AllowUserRules"), PropertyListValue(true));
    EXPECT_EQ(read(defaults), OrganizationPolicy());

    OrganizationPolicy policy;
    policy.organization = "Example Corp";
    // Duplicates and a custom-looking list name must survive writing and reading unchanged.
    policy.blockedDomains = {"ads.example.com", "ads.example.com"};
    policy.allowedDomains = {"ok.example.com"};
    policy.blockedApps = {"com.example.app", "/bin/ls"};
    policy.requiredBlocklists = {"pomvel-pro", "custom-1"};
    policy.blocklistURLs = {"https://lists.example/a.txt"};
    policy.blockNewApps = true;
    policy.allowLocalNetwork = true;
    policy.allowPause = true;
    policy.allowUserRules = false;
    const auto configuration = policy.vendorConfiguration();
    // Setting an organization adds the eleventh key.
    EXPECT_EQ(configuration.size(), 11u);
    EXPECT_EQ(read(configuration), policy);

    OrganizationPolicy unnamed;
    // An empty name is still written, but reading drops empty names, so this round trip gives
    // nullopt rather than "".
    unnamed.organization = "";
    EXPECT_TRUE(unnamed.vendorConfiguration().contains("Organization"));
    EXPECT_EQ(read(unnamed.vendorConfiguration()).organization, std::nullopt);
}

TEST(OrganizationPolicy, JSON) {
    OrganizationPolicy policy;
    policy.blockedApps = {"com.example.app"};
    policy.blockEverything = true;
    const auto json = policy.toJSON();
    // Keys in field order.
    EXPECT_EQ(json.dump(), nlohmann::ordered_json::parse(R"({"blockedDomains":[],"allowedDomains":[],
        "blockedApps":["com.example.app"],"requiredBlocklists":[],"blocklistURLs":[],"blockNewApps":false,
        "blockEverything":true,"allowLocalNetwork":false,"allowPause":false,"allowUserRules":true})")
                               .dump());
    EXPECT_EQ(OrganizationPolicy::fromJSON(json), policy);

    policy.organization = "Example";
    EXPECT_EQ(policy.toJSON()["organization"], "Example");
    EXPECT_EQ(OrganizationPolicy::fromJSON(policy.toJSON()), policy);

    // No limits or checks apply to the JSON form.
    auto loose = json;
    loose["blockedDomains"] = {"NOT A DOMAIN"};
    loose["extra"] = 1;
    EXPECT_THAT(OrganizationPolicy::fromJSON(loose).blockedDomains, ElementsAre("NOT A DOMAIN"));

    // Every field except organization must be present.
    auto noPause = json;
    noPause.erase("allowPause");
    // Missing fields, mistyped fields, mistyped elements, a mistyped organization and a non-object
    // root each throw DecodingError.
    EXPECT_THROW(OrganizationPolicy::fromJSON(noPause), DecodingError);
    auto wrongType = json;
    wrongType["blockedApps"] = "com.example.app";
    EXPECT_THROW(OrganizationPolicy::fromJSON(wrongType), DecodingError);
    auto wrongElement = json;
    wrongElement["blocklistURLs"] = {1};
    EXPECT_THROW(OrganizationPolicy::fromJSON(wrongElement), DecodingError);
    auto wrongOrganization = json;
    wrongOrganization["organization"] = 3;
    EXPECT_THROW(OrganizationPolicy::fromJSON(wrongOrganization), DecodingError);
    EXPECT_THROW(OrganizationPolicy::fromJSON(nlohmann::json::array()), DecodingError);
}

TEST(OrganizationPolicy, DomainsFromText) {
    // Blanks, commas, semicolons, newlines, tabs and the multi-byte sequence before the last name
    // all separate entries. Names are lowercased and repeats merged, and a URL contributes its
    // host. The single-label name, wildcard and IP address are dropped, and the non-ASCII name
    // comes out in its xn-- form.
    EXPECT_THAT(OrganizationPolicy::domains("Ads.Example.com ads.example.com,intranet;\n"
                                            "https://site.example.org/path?q=1\t  *.wild.example 10.0.0.1"
                                            "\xE2\x80\x83"
                                            "b\xC3\xBC"
                                            "cher.example"),
                ElementsAre("ads.example.com", "site.example.org", "xn--bcher-kva.example"));
    EXPECT_THAT(OrganizationPolicy::domains(""), IsEmpty());
    // Text that is empty or made only of separators yields nothing.
    EXPECT_THAT(OrganizationPolicy::domains(" ,;\r\n"), IsEmpty());
}

TEST(OrganizationPolicy, AppsFromText) {
    // CRLF, semicolons and commas separate entries, and empty pieces are skipped. The repeat is
    // merged, and "x" is dropped because it has neither a dot nor a leading slash.
    EXPECT_THAT(OrganizationPolicy::apps("com.a.b\r\ncom.a.b;/bin/ls,,x"), ElementsAre("com.a.b", "/bin/ls"));
    // A blank does not separate entries, so this is one invalid entry.
    EXPECT_THAT(OrganizationPolicy::apps("com.a.b com.c.d"), IsEmpty());
    // Outer blanks are trimmed, and the two multi-byte sequences act as line breaks. The
    // case-different identifier is kept as a separate entry, and a path keeps its inner space.
    EXPECT_THAT(OrganizationPolicy::apps("  com.a.b  \xE2\x80\xA8"
                                         "Com.A.B\xC2\x85"
                                         "/Applications/A B.app"),
                ElementsAre("com.a.b", "Com.A.B", "/Applications/A B.app"));
}

TEST(OrganizationPolicy, ListAddressesFromText) {
    std::string text;
    for (int i = 0; i < 5; ++i) text += numbered("https://lists.example/", i, ".txt\n");
    text += "https://lists.example/0.txt\r\nhttp://lists.example/x.txt, https://lists.example/y.txt\n";
    // Exactly the first five addresses result. The repeat, the plain-http address and the address
    // after the comma do not appear.
    EXPECT_THAT(OrganizationPolicy::listAddresses(text),
                ElementsAre("https://lists.example/0.txt", "https://lists.example/1.txt",
                            "https://lists.example/2.txt", "https://lists.example/3.txt",
                            "https://lists.example/4.txt"));
}

}  // namespace
}  // namespace tovrin
