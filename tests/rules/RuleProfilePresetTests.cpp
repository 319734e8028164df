/*
 * Tests RuleProfilePresets: the raw string of each preset and the exact-match parsing of those
 * strings, the block lists each preset enables, and the RuleSet each preset builds for a given
 * creation date. Each preset's expected rules, mode and flags are spelled out, so a changed preset
 * shows up here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TovrinCore/rules/RuleProfilePreset.h"
#include "TovrinCore/values/Hostname.h"
#include "TovrinCore/values/RegistrableDomain.h"

namespace tovrin {
namespace {

// A fixed date. Preset rules carry it as their creation date, so two builds with the same date
// compare equal.
constexpr Date now = 790000000.0;

using Lists = std::vector<std::string>;

TEST(RuleProfilePreset, RawValuesAreTheCaseNamesInOrder) {
    std::vector<std::string> raw;
    // Iterates allCases, so the expected strings also pin the order of the cases.
    for (const auto preset : RuleProfilePresets::allCases)
        raw.emplace_back(RuleProfilePresets::rawValue(preset));
    EXPECT_EQ(raw, (std::vector<std::string>{"home", "work", "mobile", "publicNetwork", "privacy", "empty"}));
    for (const auto preset : RuleProfilePresets::allCases) {
        EXPECT_EQ(RuleProfilePresets::fromRawValue(RuleProfilePresets::rawValue(preset)), preset);
    }
    // Parsing takes only the exact raw value: other case, a prefix, padding and the empty text are
    // all refused.
    for (const char* text : {"PublicNetwork", "public", "publicnetwork", "", "Home", "home "}) {
        EXPECT_FALSE(RuleProfilePresets::fromRawValue(text).has_value()) << text;
    }
}

TEST(RuleProfilePreset, ListsPerPreset) {
    const Lists protection{"pomvel-threats", "pomvel-light"};
    // Four presets share the same two protection lists; privacy has its own four, and empty has
    // none.
    EXPECT_EQ(RuleProfilePresets::lists(RuleProfilePreset::home), protection);
    EXPECT_EQ(RuleProfilePresets::lists(RuleProfilePreset::work), protection);
    EXPECT_EQ(RuleProfilePresets::lists(RuleProfilePreset::mobile), protection);
    EXPECT_EQ(RuleProfilePresets::lists(RuleProfilePreset::publicNetwork), protection);
    EXPECT_EQ(RuleProfilePresets::lists(RuleProfilePreset::privacy),
              (Lists{"pomvel-threats", "pomvel-pro", "pomvel-apple", "pomvel-microsoft"}));
    EXPECT_TRUE(RuleProfilePresets::lists(RuleProfilePreset::empty).empty());
}

TEST(RuleProfilePreset, HomeAndPrivacyOnlySwitchListsOn) {
    // These presets add no rules; they only switch lists on, leaving the three remaining RuleSet
    // arguments absent.
    for (const auto preset : {RuleProfilePreset::home, RuleProfilePreset::privacy}) {
        const RuleSet rules = RuleProfilePresets::rules(preset, now);
        EXPECT_EQ(rules,
                  RuleSet({}, std::nullopt, RuleProfilePresets::lists(preset), std::nullopt, std::nullopt));
    }
    EXPECT_EQ(RuleProfilePresets::rules(RuleProfilePreset::empty, now), RuleSet({}, false));
}

TEST(RuleProfilePreset, WorkBlocksTheDistractingSitesForEveryApp) {
    // The i-th rule blocks distractions[i] for every app, with no port and the given date, so the
    // rules follow the order of distractions.
    const RuleSet rules = RuleProfilePresets::rules(RuleProfilePreset::work, now);
    ASSERT_EQ(rules.rules.size(), 9u);
    for (size_t i = 0; i < rules.rules.size(); ++i) {
        const Rule& rule = rules.rules[i];
        EXPECT_EQ(rule, Rule(std::nullopt, std::nullopt, std::string(RuleProfilePresets::distractions[i]),
                             std::nullopt, std::nullopt, RuleAction::block, std::nullopt, now));
        // Each is already a registrable domain, so it covers the whole site.
        const auto host = Hostname::normalize(*rule.domain);
        ASSERT_TRUE(host.has_value()) << *rule.domain;
        // A domain equal to its own registrable domain covers every subdomain of that site.
        EXPECT_EQ(RegistrableDomain::of(*host), *rule.domain);
    }
    EXPECT_EQ(rules.enabledLists, RuleProfilePresets::lists(RuleProfilePreset::work));
    EXPECT_EQ(rules.mode(), RuleSet::Mode::allow);
    EXPECT_FALSE(rules.blockNewApps.has_value());
    EXPECT_FALSE(rules.appLists.has_value());
}

TEST(RuleProfilePreset, MobileAllowsBrowserAndMailAndBlocksEverythingElse) {
    const RuleSet rules = RuleProfilePresets::rules(RuleProfilePreset::mobile, now);
    EXPECT_EQ(rules.mode(), RuleSet::Mode::blockEverything);
    // Both allowed apps must be Apple-signed with these bundle ids, in this order.
    const std::vector<Rule> expected = {
        Rule(AppIdentity(AppIdentity::Signer::apple(), "com.apple.Safari"), std::nullopt, std::nullopt,
             std::nullopt, std::nullopt, RuleAction::allow, std::nullopt, now),
        Rule(AppIdentity(AppIdentity::Signer::apple(), "com.apple.mail"), std::nullopt, std::nullopt,
             std::nullopt, std::nullopt, RuleAction::allow, std::nullopt, now),
    };
    EXPECT_EQ(rules.rules, expected);
    EXPECT_EQ(rules.blockEverything, true);
}

TEST(RuleProfilePreset, PublicNetworkBlocksPlainHTTP) {
    const RuleSet rules = RuleProfilePresets::rules(RuleProfilePreset::publicNetwork, now);
    ASSERT_EQ(rules.rules.size(), 1u);
    // One block rule with only a port condition, so it applies to every app and destination.
    EXPECT_EQ(rules.rules[0], Rule(std::nullopt, std::nullopt, std::nullopt, std::nullopt, PortRange(80),
                                   RuleAction::block, std::nullopt, now));
    EXPECT_EQ(rules.mode(), RuleSet::Mode::allow);
}

TEST(RuleProfilePreset, RulesAreCreatedAtTheGivenDate) {
    for (const auto preset : RuleProfilePresets::allCases) {
        const RuleSet rules = RuleProfilePresets::rules(preset, now);
        EXPECT_EQ(RuleProfilePresets::rules(preset, now), rules);
        // Presets with no rules carry no date, so only those with rules are expected to change
        // with it.
        if (!rules.rules.empty()) {
            EXPECT_NE(RuleProfilePresets::rules(preset, now + 1), rules);
        }
    }
}

}  // namespace
}  // namespace tovrin
