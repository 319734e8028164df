/*
 * Exercises RuleSet's JSON reading and writing, the mode derived from its two flags, expiry
 * cleanup, and the editors that add, replace or remove rules and list switches. Optional fields
 * keep absent apart from empty or false. The constructor stores a false blockNewApps as absent,
 * while reading keeps an explicit false or empty list as written. The editors turn an emptied list
 * back into absent, so the set compares equal to a default one. In every case shown, the rule
 * editors act on an optional app and domain and replace or remove only plain rules, those without
 * signer, network or ports, leaving other rules in place.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "TovrinCore/rules/RuleSet.h"
#include "TovrinCore/values/DecodingError.h"
#include "TovrinCore/values/EncodingError.h"

namespace tovrin {
namespace {

using json = nlohmann::json;
using Strings = std::vector<std::string>;

// Two apps with different signers, used to show that editors and list switches affect only the app
// they are given.
const AppIdentity kA(AppIdentity::Signer::team("TEAM1"), "com.example.a");
const AppIdentity kB(AppIdentity::Signer::apple(), "com.apple.b");

// Builds a plain rule, with no signer, network or ports, so the editors treat it as belonging to
// its app and domain pair. The argument order follows the Rule constructor, with expiry before
// creation date.
Rule plain(std::optional<AppIdentity> app, std::optional<std::string> domain, RuleAction action,
           std::optional<Date> expires = std::nullopt, std::optional<Date> created = std::nullopt) {
    return Rule(std::move(app), std::nullopt, std::move(domain), std::nullopt, std::nullopt, action, expires,
                created);
}

// Adding a port makes the rule conditional, which is how these tests build rules that the editors
// are expected to leave alone.
Rule withPorts(Rule rule, uint16_t port) {
    rule.ports = PortRange(port);
    return rule;
}

// A false flag passed in is dropped, so it is neither written nor makes the set differ from a
// default one; a true flag is written after the rules key.
TEST(RuleSet, ConstructorStoresFalseFlagAsAbsent) {
    EXPECT_EQ(RuleSet({}, false).toJSON(), json::parse(R"({"rules":[]})"));
    EXPECT_EQ(RuleSet({}, true).encoded(), R"({"rules":[],"blockNewApps":true})");
    EXPECT_EQ(RuleSet({}, false), RuleSet());
}

// Unlike the constructor, reading keeps an explicit false and explicit empty lists, and writing
// emits that false again, so the text round trip compares equal.
TEST(RuleSet, JSONRoundTripKeepsEmptyListsAndFalseFlags) {
    const auto set = RuleSet::fromJSON(json::parse(R"({
        "rules": [{"action": "block", "domain": "example.com", "created": 1.25}],
        "blockNewApps": false, "enabledLists": [], "appLists": [], "blockEverything": false})"));
    EXPECT_EQ(set.blockNewApps, false);
    EXPECT_EQ(set.enabledLists, Strings{});
    EXPECT_EQ(set.appLists, std::vector<AppListRule>{});
    EXPECT_EQ(set.blockEverything, false);
    EXPECT_EQ(set.toJSON()["blockNewApps"], json(false));
    EXPECT_EQ(RuleSet::fromDecoding(set.encoded()), set);

    // Constructor arguments in order are rules, blockNewApps, enabledLists, appLists and
    // blockEverything; the rule carries expiry 10.5 and creation 2.75.
    const RuleSet full({plain(kA, "example.com", RuleAction::allow, 10.5, 2.75)}, true,
                       Strings{"pomvel-light"}, std::vector<AppListRule>{AppListRule(kB, "pomvel-pro")},
                       true);
    // Keys in field order.
    EXPECT_EQ(full.toJSON()["appLists"].dump(),
              R"([{"app":{"signer":{"apple":{}},"identifier":"com.apple.b"},"list":"pomvel-pro"}])");
    // Every field of the full set, including both dates of its rule and the per-app list entry,
    // survives encoding and decoding.
    EXPECT_EQ(RuleSet::fromDecoding(full.encoded()), full);
    EXPECT_NE(RuleSet::fromDecoding(full.encoded()), set);
}

TEST(RuleSet, WritingRefusesDatesThatAreNotFinite) {
    // Written as null, an expiry of minus infinity (long expired) would read back as no expiry:
    // a block for ever.
    for (Date date : {-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                      std::numeric_limits<double>::quiet_NaN()}) {
        // Each value is tried once as expiry and once as creation date beside a finite expiry;
        // encoding must throw in both positions.
        SCOPED_TRACE(date);
        EXPECT_THROW(RuleSet({plain(kA, "example.com", RuleAction::block, date)}, false).encoded(),
                     EncodingError);
        EXPECT_THROW(RuleSet({plain(kA, "example.com", RuleAction::block, 1.0, date)}, false).encoded(),
                     EncodingError);
    }
}

// Null counts as absent for each optional key, and an unknown key such as x is ignored, so this
// document reads as a default set, whose mode is allow.
TEST(RuleSet, JSONReadsMinimalAndNullFields) {
    const auto set = RuleSet::fromJSON(json::parse(
        R"({"rules":[],"blockNewApps":null,"enabledLists":null,"appLists":null,"blockEverything":null,"x":1})"));
    EXPECT_EQ(set, RuleSet());
    EXPECT_EQ(set.mode(), RuleSet::Mode::allow);
}

// One bad element, such as a second rule lacking its action or a number among enabledLists, fails
// the whole read rather than being skipped. A missing or null rules key, or a top level that is
// not an object, fails as well.
TEST(RuleSet, JSONFailsAsAWhole) {
    for (const char* text : {
             R"({})",
             R"({"rules":null})",
             R"({"rules":{}})",
             R"({"rules":[{"action":"allow"},{"domain":"example.com"}]})",
             R"({"rules":[{"action":"allow","ports":{"lower":1}}]})",
             R"({"rules":[],"blockNewApps":"yes"})",
             R"({"rules":[],"enabledLists":["a",1]})",
             R"({"rules":[],"enabledLists":"a"})",
             R"({"rules":[],"appLists":[{"list":"a"}]})",
             R"({"rules":[],"appLists":[{"app":{"signer":{"apple":{}},"identifier":"x"}}]})",
             R"({"rules":[],"blockEverything":1})",
             R"([])",
         }) {
        EXPECT_THROW(RuleSet::fromJSON(json::parse(text)), DecodingError) << text;
    }
    // Reading from text also fails when the text is empty, cut short, not JSON, or followed by
    // trailing characters.
    for (const char* text : {"", "{", "rules", "{\"rules\":[]} x"}) {
        EXPECT_THROW(RuleSet::fromDecoding(text), DecodingError) << text;
    }
}

// The table shows blockEverything taking priority. When it is true the mode is blockEverything
// whatever blockNewApps says; otherwise a true blockNewApps gives blockNewApps, and anything else,
// absent included, gives allow.
TEST(RuleSet, ModeFromFlags) {
    const struct {
        std::optional<bool> blockNewApps, blockEverything;
        RuleSet::Mode mode;
    } cases[] = {
        {std::nullopt, std::nullopt, RuleSet::Mode::allow}, {false, false, RuleSet::Mode::allow},
        {std::nullopt, false, RuleSet::Mode::allow},        {true, std::nullopt, RuleSet::Mode::blockNewApps},
        {true, false, RuleSet::Mode::blockNewApps},         {true, true, RuleSet::Mode::blockEverything},
        {false, true, RuleSet::Mode::blockEverything},
    };
    for (const auto& c : cases) {
        RuleSet set({}, c.blockNewApps, std::nullopt, std::nullopt, c.blockEverything);
        EXPECT_EQ(set.mode(), c.mode);
        // The two accessors report each flag on its own, with absent read as false, so
        // blocksNewApps stays false for the case {false, true} even though that mode blocks
        // everything.
        EXPECT_EQ(set.blocksNewApps(), c.blockNewApps.value_or(false));
        EXPECT_EQ(set.blocksEverything(), c.blockEverything.value_or(false));
    }
}

// With now at 100, the rules expiring at 100 and at 50 are removed, because a rule counts as
// expired from its instant on. The rule expiring at 101 and the two rules without expiry stay, in
// their original relative order.
TEST(RuleSet, RemoveExpiredKeepsOrderOfTheRest) {
    RuleSet set({plain(kA, std::nullopt, RuleAction::allow), plain(kB, "a.com", RuleAction::block, 100.0),
                 plain(kB, "b.com", RuleAction::block, 101.0), plain(kB, "c.com", RuleAction::block, 50.0),
                 plain(std::nullopt, "d.com", RuleAction::block)},
                false);
    EXPECT_TRUE(set.removeExpired(100.0));
    ASSERT_EQ(set.rules.size(), 3u);
    EXPECT_EQ(set.rules[0].app, kA);
    EXPECT_EQ(set.rules[1].domain, "b.com");
    EXPECT_EQ(set.rules[2].domain, "d.com");
    // A second pass finds nothing to remove and returns false, so the return value tells whether
    // the set changed.
    EXPECT_FALSE(set.removeExpired(100.0));
}

// An app of nullopt addresses the switch for every app, and enabledLists answers only that query.
// So a list that is on for every app still reads as off when asked about kA, and a per-app switch
// is seen only for its own app.
TEST(RuleSet, ListSwitchesForEveryAppAndForOneApp) {
    RuleSet set({}, std::nullopt, Strings{"pomvel-light"}, std::nullopt, std::nullopt);
    EXPECT_TRUE(set.isListEnabled("pomvel-light", std::nullopt));
    EXPECT_FALSE(set.isListEnabled("pomvel-light", kA));

    set.setList("pomvel-pro", true, kA);
    EXPECT_TRUE(set.isListEnabled("pomvel-pro", kA));
    EXPECT_FALSE(set.isListEnabled("pomvel-pro", kB));
    EXPECT_FALSE(set.isListEnabled("pomvel-pro", std::nullopt));
}

// Enabling a list that is already present moves it to the end instead of adding a duplicate, so
// {pomvel-pro, pomvel-light} becomes {pomvel-light, pomvel-pro}.
TEST(RuleSet, EnablingMovesToEndAndEmptiedListBecomesAbsent) {
    RuleSet set({}, std::nullopt, Strings{"pomvel-pro", "pomvel-light"}, std::nullopt, std::nullopt);
    set.setList("pomvel-pro", true, std::nullopt);
    EXPECT_EQ(set.enabledLists, (Strings{"pomvel-light", "pomvel-pro"}));
    set.setList("pomvel-pro", false, std::nullopt);
    set.setList("pomvel-light", false, std::nullopt);
    // Disabling the last entry leaves the list absent rather than empty, so nothing is written for
    // it.
    EXPECT_EQ(set.enabledLists, std::nullopt);
    EXPECT_EQ(set.toJSON(), json::parse(R"({"rules":[]})"));

    // Per-app switches follow the same rules: enabling x again after y gives {y, x}, with no
    // second x.
    set.setList("x", true, kA);
    set.setList("y", true, kA);
    set.setList("x", true, kA);
    EXPECT_EQ(set.appLists, (std::vector<AppListRule>{AppListRule(kA, "y"), AppListRule(kA, "x")}));
    set.setList("x", false, kA);
    set.setList("y", false, kA);
    EXPECT_EQ(set.appLists, std::nullopt);
    // Disabling what is off leaves an absent list absent.
    set.setList("z", false, std::nullopt);
    EXPECT_EQ(set, RuleSet());
}

// removeList drops a name from the list for every app and from each per-app entry whatever its
// app, keeping the remaining entries in order.
TEST(RuleSet, RemoveListEverywhere) {
    RuleSet set({}, std::nullopt, Strings{"x", "keep"}, std::nullopt, std::nullopt);
    set.appLists = std::vector<AppListRule>{AppListRule(kA, "x"), AppListRule(kB, "other"),
                                            AppListRule(kB, "x"), AppListRule(kA, "keep")};
    set.removeList("x");
    EXPECT_EQ(set.enabledLists, Strings{"keep"});
    EXPECT_EQ(set.appLists, (std::vector<AppListRule>{AppListRule(kB, "other"), AppListRule(kA, "keep")}));
    set.removeList("keep");
    set.removeList("other");
    // Once both lists are emptied they are absent again, so the set equals a default one.
    EXPECT_EQ(set, RuleSet());
}

// allowRule finds kA's app-wide plain allow at index 2, skipping the app-wide block at 0 and the
// domain allow at 1. kB has only a block, so it has none.
TEST(RuleSet, AllowAppReplacesAppWideRulesOnly) {
    RuleSet set({plain(kA, std::nullopt, RuleAction::block), plain(kA, "example.com", RuleAction::allow),
                 plain(kA, std::nullopt, RuleAction::allow),
                 withPorts(plain(kA, std::nullopt, RuleAction::block), 80),
                 plain(kB, std::nullopt, RuleAction::block)},
                false);
    EXPECT_EQ(set.allowRule(kA), set.rules[2]);
    EXPECT_EQ(set.allowRule(kB), std::nullopt);
    // allow with only an app removes each app-wide plain rule of kA, block and allow alike. It
    // keeps kA's domain rule, kA's port rule and kB's rule in order, and appends one allow with
    // creation 500 and no expiry.
    set.allow(kA, 500.0);
    ASSERT_EQ(set.rules.size(), 4u);
    EXPECT_EQ(set.rules[0], plain(kA, "example.com", RuleAction::allow));
    EXPECT_EQ(set.rules[1].ports, PortRange(80));
    EXPECT_EQ(set.rules[2].app, kB);
    EXPECT_EQ(set.rules[3], plain(kA, std::nullopt, RuleAction::allow, std::nullopt, 500.0));
    // A domain-specific allow is not an app-wide allow.
    EXPECT_EQ(RuleSet({plain(kA, "example.com", RuleAction::allow)}, false).allowRule(kA), std::nullopt);
}

// block removes the plain rules of the same app and domain, here the allow, keeps the port rule,
// and appends the new block with its expiry and creation date.
TEST(RuleSet, BlockReplacesPlainRulesOfThePair) {
    const auto portRule = withPorts(plain(kA, "example.com", RuleAction::block), 80);
    RuleSet set({plain(kA, "example.com", RuleAction::allow), portRule}, false);
    set.block(kA, "example.com", 900.0, 10.0);
    ASSERT_EQ(set.rules.size(), 2u);
    EXPECT_EQ(set.rules[0], portRule);
    EXPECT_EQ(set.rules[1], plain(kA, "example.com", RuleAction::block, 900.0, 10.0));
    EXPECT_EQ(set.blockRule(kA, "example.com"), set.rules[1]);

    // Blocking the pair again replaces the previous block rather than adding another, so the size
    // stays 2 and only the dates change.
    set.block(kA, "example.com", 950.0, 20.0);
    ASSERT_EQ(set.rules.size(), 2u);
    EXPECT_EQ(set.rules[1], plain(kA, "example.com", RuleAction::block, 950.0, 20.0));

    const auto before = set;
    // With neither app nor domain, block leaves the set unchanged.
    set.block(std::nullopt, std::nullopt, std::nullopt, 30.0);
    EXPECT_EQ(set, before);
}

// Pairs compare as optionals, so an absent app matches only rules without an app. blockRule with
// no app and example.com therefore returns index 1 rather than the kA rule at 0, and kB finds
// nothing. Domains compare as exact text, so Example.com is a separate pair.
TEST(RuleSet, PairsCompareAsOptionalsAndExactTexts) {
    RuleSet set(
        {plain(kA, "example.com", RuleAction::block), plain(std::nullopt, "example.com", RuleAction::block),
         plain(std::nullopt, std::nullopt, RuleAction::block),
         plain(kA, "Example.com", RuleAction::block, 5.0)},
        false);
    EXPECT_EQ(set.blockRule(std::nullopt, "example.com"), set.rules[1]);
    EXPECT_EQ(set.blockRule(kB, "example.com"), std::nullopt);
    // Expired rules are found like any other.
    EXPECT_EQ(set.blockRule(kA, "Example.com"), set.rules[3]);

    // unblock with neither app nor domain removes the rule that has neither, unlike block, which
    // ignores that empty pair.
    set.unblock(std::nullopt, std::nullopt);
    ASSERT_EQ(set.rules.size(), 3u);
    set.unblock(kA, "example.com");
    ASSERT_EQ(set.rules.size(), 2u);
    EXPECT_EQ(set.rules[0].app, std::nullopt);
    EXPECT_EQ(set.rules[1].domain, "Example.com");
}

// An existing plain allow for the pair is kept as it is: allowing again does not change its
// creation date from 1 to 99.
TEST(RuleSet, AllowDomainKeepsExistingAllow) {
    RuleSet set({plain(kA, "example.com", RuleAction::allow, std::nullopt, 1.0)}, false);
    const auto before = set;
    set.allow(kA, "example.com", 99.0);
    EXPECT_EQ(set, before);

    // allow removes both blocks of the pair, with and without expiry. The port-bound allow is not
    // plain, so allowRule does not count it, and it is kept.
    RuleSet blocked(
        {plain(kA, "example.com", RuleAction::block), plain(kA, "example.com", RuleAction::block, 7.0),
         withPorts(plain(kA, "example.com", RuleAction::allow), 443)},
        false);
    EXPECT_EQ(blocked.allowRule(kA, "example.com"), std::nullopt);
    blocked.allow(kA, "example.com", 99.0);
    ASSERT_EQ(blocked.rules.size(), 2u);
    EXPECT_EQ(blocked.rules[0].ports, PortRange(443));
    EXPECT_EQ(blocked.rules[1], plain(kA, "example.com", RuleAction::allow, std::nullopt, 99.0));

    // disallow removes the plain allow and again keeps the port rule.
    blocked.disallow(kA, "example.com");
    ASSERT_EQ(blocked.rules.size(), 1u);
    EXPECT_EQ(blocked.rules[0].ports, PortRange(443));
}

// A signer rule and a network rule are conditional, so unblock and disallow leave them alone even
// for a matching domain or app. Neither editor changes the lists or the flags.
TEST(RuleSet, EditorsNeverTouchConditionalRules) {
    Rule signerRule(std::nullopt, AppIdentity::Signer::apple(), "example.com", std::nullopt, std::nullopt,
                    RuleAction::block, std::nullopt, std::nullopt);
    Rule networkRule(kA, std::nullopt, std::nullopt, IPNetwork::fromText("10.0.0.0/8"), std::nullopt,
                     RuleAction::allow, std::nullopt, std::nullopt);
    RuleSet set({signerRule, networkRule}, true, Strings{"l"}, std::nullopt, true);
    const auto before = set;
    set.unblock(std::nullopt, "example.com");
    set.disallow(kA, "example.com");
    set.unblock(kA, std::nullopt);
    set.disallow(kA, "x");
    ASSERT_EQ(set.rules.size(), 2u);
    EXPECT_EQ(set.rules[0], signerRule);
    EXPECT_EQ(set.rules[1], networkRule);
    EXPECT_EQ(set.enabledLists, before.enabledLists);
    EXPECT_EQ(set.blockEverything, true);
    EXPECT_EQ(set.blockNewApps, true);
}

}  // namespace
}  // namespace tovrin
