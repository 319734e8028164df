/*
 * Tests that UserTextLimits::fits accepts each user-entered text of a rule set at its byte bound
 * and rejects it one byte over, and that profile names and each profile's rule set are bounded
 * too. Each Place pairs a bound with a builder that puts one text into one spot of an otherwise
 * empty RuleSet, so the first test runs the same three checks over every spot. withRule and app
 * build the one-rule sets used by those builders and by the profile test.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "TovrinCore/rules/UserTextLimits.h"

namespace tovrin {
namespace {

using Signer = AppIdentity::Signer;

// Builds a set with a single blocking rule; the signer is assigned on the rule after it is
// constructed.
RuleSet withRule(std::optional<AppIdentity> app, std::optional<Signer> signer,
                 std::optional<std::string> domain) {
    Rule rule(std::move(app), std::nullopt, std::move(domain), std::nullopt, std::nullopt, RuleAction::block,
              std::nullopt, std::nullopt);
    rule.signer = std::move(signer);
    RuleSet rules;
    rules.rules.push_back(rule);
    return rules;
}

AppIdentity app(std::string identifier) {
    return AppIdentity(Signer::apple(), std::move(identifier));
}

// Where a text of a rule set lands, and the bound it has there.
struct Place {
    const char* name;
    size_t limit;
    std::function<RuleSet(const std::string&)> holding;
};

// Built once and kept for the whole run; each builder fills exactly one spot, so SCOPED_TRACE
// names the spot that failed.
const std::vector<Place>& places() {
    static const std::vector<Place> all = {
        {"rule domain", UserTextLimits::domain,
         [](const std::string& text) { return withRule(std::nullopt, std::nullopt, text); }},
        {"rule app identifier", UserTextLimits::appIdentifier,
         [](const std::string& text) { return withRule(app(text), std::nullopt, std::nullopt); }},
        {"rule app team", UserTextLimits::teamID,
         [](const std::string& text) {
             // The bundle identifier is short and fixed, so only the team text can go over a
             // bound.
             return withRule(AppIdentity(Signer::team(text), "com.example.app"), std::nullopt, std::nullopt);
         }},
        {"rule signer team", UserTextLimits::teamID,
         [](const std::string& text) { return withRule(std::nullopt, Signer::team(text), std::nullopt); }},
        {"switched-on list", UserTextLimits::listID,
         [](const std::string& text) {
             RuleSet rules;
             // The fixed first list name stays within the bound, so only the tested text decides
             // whether the set fits.
             rules.enabledLists = std::vector<std::string>{"pomvel-light", text};
             return rules;
         }},
        {"app list id", UserTextLimits::listID,
         [](const std::string& text) {
             RuleSet rules;
             rules.appLists = std::vector<AppListRule>{AppListRule(app("com.example.app"), text)};
             return rules;
         }},
        {"app list app", UserTextLimits::appIdentifier,
         [](const std::string& text) {
             RuleSet rules;
             rules.appLists = std::vector<AppListRule>{AppListRule(app(text), "pomvel-light")};
             return rules;
         }},
    };
    return all;
}

TEST(UserTextLimits, EveryTextOfARuleSetIsBoundedInBytes) {
    EXPECT_TRUE(UserTextLimits::fits(RuleSet()));
    for (const Place& place : places()) {
        SCOPED_TRACE(place.name);
        EXPECT_TRUE(UserTextLimits::fits(place.holding(std::string(place.limit, 'a'))));
        EXPECT_FALSE(UserTextLimits::fits(place.holding(std::string(place.limit + 1, 'a'))));
        // Bytes are counted, not characters: "é" is two.
        std::string accented;
        // limit/2 + 1 two-byte letters: for a limit of 10 that is 6 letters, or 12 bytes, which is
        // over the bound although it is only 6 characters.
        for (size_t i = 0; i < place.limit / 2 + 1; ++i) accented += "\xC3\xA9";
        EXPECT_FALSE(UserTextLimits::fits(place.holding(accented)));
    }
}

TEST(UserTextLimits, ProfilesBoundTheirNamesAndEveryRuleSet) {
    const RuleSet plain = withRule(std::nullopt, std::nullopt, "ads.example");
    EXPECT_TRUE(UserTextLimits::fits(RuleProfiles(std::string(UserTextLimits::name, 'n'), plain)));
    EXPECT_FALSE(UserTextLimits::fits(RuleProfiles(std::string(UserTextLimits::name + 1, 'n'), plain)));

    // One character of a name may be any number of bytes: a letter under a thousand accents.
    std::string heaped = "a";
    // One letter plus 1000 two-byte combining marks is 2001 bytes, yet it is drawn as a single
    // character.
    for (int i = 0; i < 1000; ++i) heaped += "\xCC\x81";
    EXPECT_FALSE(UserTextLimits::fits(RuleProfiles(heaped, plain)));

    RuleProfiles two("Home", plain);
    ASSERT_TRUE(
        two.add("Work", withRule(std::nullopt, std::nullopt, std::string(UserTextLimits::domain, 'd'))));
    EXPECT_TRUE(UserTextLimits::fits(two));
    ASSERT_TRUE(
        two.add("Away", withRule(std::nullopt, std::nullopt, std::string(UserTextLimits::domain + 1, 'd'))));
    EXPECT_FALSE(UserTextLimits::fits(two));
}

}  // namespace
}  // namespace tovrin
