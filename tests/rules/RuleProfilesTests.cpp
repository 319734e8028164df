/*
 * Tests RuleProfiles, which holds named profiles (each with an id and a RuleSet) plus the id of
 * the active one. `add` and `rename` trim a name, replace ill-formed bytes, cut it at forty
 * user-perceived characters and refuse any name that folds equal to another profile's; `add` also
 * stops at twelve profiles. `remove` keeps the active profile and the last one. `activate` stores
 * the live rules in the outgoing profile and returns the incoming profile's rules, and `store`
 * writes into the active profile. The JSON form round-trips, while fromJSON accepts documents that
 * break these limits and throws DecodingError on malformed ones.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "TovrinCore/rules/RuleProfiles.h"
#include "TovrinCore/values/DecodingError.h"

namespace tovrin {
namespace {

using json = nlohmann::json;

// A one-rule set told apart by its domain. Its fixed date makes two calls with the same domain
// compare equal.
RuleSet blockingDomain(const std::string& domain) {
    return RuleSet({Rule(std::nullopt, std::nullopt, domain, std::nullopt, std::nullopt, RuleAction::block,
                         std::nullopt, 800000000.0)},
                   false);
}

// Profile names in stored order.
std::vector<std::string> names(const RuleProfiles& profiles) {
    std::vector<std::string> result;
    for (const auto& profile : profiles.profiles) result.push_back(profile.name);
    return result;
}

TEST(RuleProfiles, FirstProfileIsActiveAndKeepsItsNameUnchecked) {
    // The constructor stores the name as given, without trimming, and makes this profile active.
    RuleProfiles profiles("  Home  ", blockingDomain("a.example"));
    ASSERT_EQ(profiles.profiles.size(), 1u);
    EXPECT_EQ(profiles.profiles[0].name, "  Home  ");
    EXPECT_EQ(profiles.activeID, profiles.profiles[0].id);
    EXPECT_EQ(profiles.active()->rules, blockingDomain("a.example"));
    // The stored name with its spaces is not "home", so the new name is no duplicate.
    EXPECT_TRUE(profiles.add("home", std::nullopt).has_value());
}

TEST(RuleProfiles, AddChecksNamesAndLeavesTheActiveProfile) {
    RuleProfiles profiles("Home", RuleSet());
    const UUID home = profiles.activeID;

    // Leading and trailing tabs, spaces and newlines are trimmed. The profile is appended, gets a
    // new id and leaves the active id alone.
    const auto work = profiles.add(" \t Work \n", blockingDomain("b.example"));
    ASSERT_TRUE(work.has_value());
    EXPECT_EQ(work->name, "Work");
    EXPECT_EQ(work->rules, blockingDomain("b.example"));
    EXPECT_NE(work->id, home);
    EXPECT_EQ(profiles.activeID, home);
    EXPECT_EQ(profiles.profiles.back(), *work);

    // With nullopt rules, the new profile starts with an empty RuleSet.
    const auto empty = profiles.add("Travel", std::nullopt);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->rules, RuleSet());

    const RuleProfiles before = profiles;
    for (const char* refused : {
             "WORK",        // differs only in case
             "wOrK\u00A0",  // and a trailing no-break space is trimmed first
             "HOME", "",
             "  \n\t \u2028",  // only white space and line breaks
         }) {
        EXPECT_FALSE(profiles.add(refused, std::nullopt).has_value()) << refused;
    }
    // Every refused add leaves the document exactly as it was.
    EXPECT_EQ(profiles, before);
}

TEST(RuleProfiles, NameComparisonFoldsCaseFullyAndCutsAtFortyCharacters) {
    RuleProfiles profiles("Straße", RuleSet());
    // Full case folding: "ß" folds to "ss".
    EXPECT_FALSE(profiles.add("STRASSE", std::nullopt).has_value());
    // A precomposed letter and the letter with a combining accent are the same name.
    ASSERT_TRUE(profiles.add("Caf\u00E9", std::nullopt).has_value());
    EXPECT_FALSE(profiles.add("CAFE\u0301", std::nullopt).has_value());
    EXPECT_TRUE(profiles.add("Cafe", std::nullopt).has_value());

    // forty + "bcdef" is 45 characters, so only its first forty are stored.
    const std::string forty(40, 'a');
    ASSERT_TRUE(profiles.add(forty + "bcdef", std::nullopt).has_value());
    EXPECT_EQ(profiles.profiles.back().name, forty);
    // Its first forty letters equal the stored name without regard to case.
    EXPECT_FALSE(profiles.add(std::string(40, 'A') + "xyz", std::nullopt).has_value());

    // The cut counts user-perceived characters: each flag is two code points and eight bytes,
    // each "e" with a combining accent two code points.
    std::string flags;
    // 41 flags (82 code points) are cut to 40 flags. Each regional-indicator code point takes 4
    // UTF-8 bytes, so the name keeps 40 × 8 = 320 bytes.
    for (int i = 0; i < 41; ++i) flags += "\U0001F1E9\U0001F1EA";
    const auto flagged = profiles.add(flags, std::nullopt);
    ASSERT_TRUE(flagged.has_value());
    EXPECT_EQ(flagged->name.size(), 40u * 8u);
    std::string accented;
    // Each accented "e" takes 1 + 2 bytes; 40 of the 45 are kept, 120 bytes in all.
    for (int i = 0; i < 45; ++i) accented += "e\u0301";
    ASSERT_TRUE(profiles.add(accented, std::nullopt).has_value());
    EXPECT_EQ(profiles.profiles.back().name.size(), 40u * 3u);

    // The cut is not trimmed again: a space as the 40th character stays.
    const std::string spaced = std::string(39, 'x') + " tail";
    ASSERT_TRUE(profiles.add(spaced, std::nullopt).has_value());
    EXPECT_EQ(profiles.profiles.back().name, std::string(39, 'x') + " ");
}

TEST(RuleProfiles, IllFormedBytesOfANameBecomeReplacementCharacters) {
    RuleProfiles profiles("Home", RuleSet());
    // Replaced before trimming, so the spaces around them go and U+FFFD stays.
    const auto added = profiles.add(" \xFFWork\xC3 ", std::nullopt);
    ASSERT_TRUE(added.has_value());
    // U+FFFD takes three bytes in UTF-8; both ill-formed bytes became one each.
    EXPECT_EQ(added->name, "\uFFFDWork\uFFFD");
    // A name spelled with real U+FFFD and "WORK" folds equal to the stored one, so it is a
    // duplicate.
    EXPECT_FALSE(profiles.add("\uFFFDWORK\uFFFD", std::nullopt).has_value());
}

TEST(RuleProfiles, HoldsAtMostTwelveProfiles) {
    RuleProfiles profiles("P1", RuleSet());
    // The first profile plus P2 to P11 makes eleven; P12 fills the cap of twelve.
    for (int i = 2; i <= 11; ++i)
        ASSERT_TRUE(profiles.add("P" + std::to_string(i), std::nullopt).has_value());
    EXPECT_TRUE(profiles.canAdd());
    ASSERT_TRUE(profiles.add("P12", std::nullopt).has_value());
    EXPECT_EQ(profiles.profiles.size(), RuleProfiles::maxProfiles);
    EXPECT_FALSE(profiles.canAdd());
    EXPECT_FALSE(profiles.add("Thirteen", std::nullopt).has_value());
    EXPECT_EQ(profiles.profiles.size(), 12u);

    std::set<UUID> ids;
    for (const auto& profile : profiles.profiles) ids.insert(profile.id);
    // Every added profile got its own id.
    EXPECT_EQ(ids.size(), 12u);
}

TEST(RuleProfiles, RenameChecksTheNameAgainstTheOtherProfiles) {
    RuleProfiles profiles("Home", RuleSet());
    const UUID work = profiles.add("Work", std::nullopt)->id;
    const UUID home = profiles.activeID;

    // Only the other profiles are compared, so a profile may take its own name in another case.
    EXPECT_TRUE(profiles.rename(work, "WORK"));  // its own name in another case
    EXPECT_EQ(profiles.profiles[1].name, "WORK");
    EXPECT_FALSE(profiles.rename(home, "work"));
    EXPECT_FALSE(profiles.rename(home, " \n "));
    // An unknown id is refused, and the refused renames above leave every name unchanged.
    EXPECT_FALSE(profiles.rename(UUID::random(), "Elsewhere"));
    EXPECT_EQ(names(profiles), (std::vector<std::string>{"Home", "WORK"}));
    // Renaming trims the name just as adding does.
    EXPECT_TRUE(profiles.rename(home, "  House  "));
    EXPECT_EQ(profiles.profiles[0].name, "House");
}

TEST(RuleProfiles, RemoveKeepsTheActiveAndTheLastProfile) {
    RuleProfiles profiles("A", RuleSet());
    const UUID a = profiles.activeID;
    const UUID b = profiles.add("B", std::nullopt)->id;
    profiles.add("C", std::nullopt);

    // The active profile and an unknown id are both refused.
    EXPECT_FALSE(profiles.remove(a));
    EXPECT_FALSE(profiles.remove(UUID::random()));
    EXPECT_TRUE(profiles.remove(b));
    EXPECT_EQ(names(profiles), (std::vector<std::string>{"A", "C"}));

    // A document whose active id names no profile can still not be emptied.
    const RuleProfile only(UUID::random(), "Only", RuleSet());
    RuleProfiles orphaned({only}, UUID::random());
    // The one profile is not active here, yet as the last profile it still cannot be removed.
    EXPECT_FALSE(orphaned.remove(only.id));
    EXPECT_EQ(orphaned.profiles.size(), 1u);
}

TEST(RuleProfiles, ActivateSavesTheLiveRulesAndHandsOverTheNextProfiles) {
    RuleProfiles profiles("Home", blockingDomain("home.example"));
    const UUID home = profiles.activeID;
    const UUID work = profiles.add("Work", blockingDomain("work.example"))->id;
    const RuleSet live = blockingDomain("live.example");

    // Activating the already active profile or an unknown id returns nullopt and stores nothing.
    EXPECT_FALSE(profiles.activate(home, live).has_value());
    EXPECT_EQ(profiles.profiles[0].rules, blockingDomain("home.example"));
    EXPECT_FALSE(profiles.activate(UUID::random(), live).has_value());
    EXPECT_EQ(profiles.profiles[0].rules, blockingDomain("home.example"));
    EXPECT_EQ(profiles.activeID, home);

    // Switching saves the live rules into the outgoing profile and returns the incoming profile's
    // stored rules.
    EXPECT_EQ(profiles.activate(work, live), blockingDomain("work.example"));
    EXPECT_EQ(profiles.activeID, work);
    EXPECT_EQ(profiles.profiles[0].rules, live);
    EXPECT_EQ(profiles.active()->id, work);

    // `store` writes into the profile that is now active, which is the second one.
    profiles.store(RuleSet());
    EXPECT_EQ(profiles.profiles[1].rules, RuleSet());
}

TEST(RuleProfiles, JSONFormRoundTripsAndReadsIdsInEitherCase) {
    RuleProfiles profiles("Home", blockingDomain("home.example"));
    profiles.add("Work", RuleSet());
    const json written = profiles.toJSON();
    // The written form has exactly two top-level keys, and ids are written as the UUID's text.
    EXPECT_EQ(written.size(), 2u);
    const std::string activeText = written.at("activeID").get<std::string>();
    EXPECT_EQ(activeText, profiles.activeID.text());
    EXPECT_EQ(written.at("profiles").at(0).at("id"), activeText);
    EXPECT_EQ(RuleProfiles::fromJSON(json::parse(written.dump())), profiles);

    // Keys in field order, at both levels.
    const UUID id = *UUID::fromText("6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
    EXPECT_EQ(
        RuleProfiles({RuleProfile(id, "Home", RuleSet())}, id).toJSON().dump(),
        R"({"profiles":[{"id":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","name":"Home","rules":{"rules":[]}}],)"
        R"("activeID":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8"})");

    // The lowercase active id still names the profile whose id is uppercase, and the unknown key
    // "extra" is ignored.
    const auto read = RuleProfiles::fromJSON(json::parse(R"({
        "activeID": "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
        "profiles": [{"id": "6BA7B810-9DAD-11D1-80B4-00C04FD430C8", "name": "Home",
                      "rules": {"rules": []}, "extra": 1}]
    })"));
    ASSERT_EQ(read.profiles.size(), 1u);
    EXPECT_EQ(read.activeID, read.profiles[0].id);
    EXPECT_EQ(read.active()->name, "Home");
}

TEST(RuleProfiles, DocumentsThatBreakTheLimitsReadAsTheyAre) {
    const RuleProfile first(UUID::random(), "Same", blockingDomain("first.example"));
    const RuleProfile second(UUID::random(), "SAME", RuleSet());
    // Two names that fold equal, plus an active id that names no profile, as add and activate
    // would never produce.
    RuleProfiles profiles({first, second}, UUID::random());
    const auto read = RuleProfiles::fromJSON(profiles.toJSON());
    EXPECT_EQ(read, profiles);
    // No profile has the active id: the first stands in, and storing changes nothing.
    EXPECT_EQ(profiles.active(), first);
    profiles.store(RuleSet());
    EXPECT_EQ(profiles.profiles[0], first);

    // With no profiles, there is nothing to stand in as active.
    EXPECT_FALSE(RuleProfiles({}, UUID::random()).active().has_value());
}

TEST(RuleProfiles, MalformedDocumentsFailToRead) {
    // In turn: missing "activeID", missing "profiles", "profiles" not a list, an active id that is
    // not a UUID or not a string, a profile without rules, a truncated id, an unknown action, and
    // a top-level array.
    for (const char* document : {
             R"({"profiles": []})",
             R"({"activeID": "6BA7B810-9DAD-11D1-80B4-00C04FD430C8"})",
             R"({"profiles": {}, "activeID": "6BA7B810-9DAD-11D1-80B4-00C04FD430C8"})",
             R"({"profiles": [], "activeID": "home"})",
             R"({"profiles": [], "activeID": 7})",
             R"({"profiles": [{"id": "6BA7B810-9DAD-11D1-80B4-00C04FD430C8", "name": "Home"}],
                 "activeID": "6BA7B810-9DAD-11D1-80B4-00C04FD430C8"})",
             R"({"profiles": [{"id": "6BA7B810-9DAD-11D1-80B4", "name": "Home", "rules": {"rules": []}}],
                 "activeID": "6BA7B810-9DAD-11D1-80B4-00C04FD430C8"})",
             R"({"profiles": [{"id": "6BA7B810-9DAD-11D1-80B4-00C04FD430C8", "name": "Home",
                               "rules": {"rules": [{"action": "maybe"}]}}],
                 "activeID": "6BA7B810-9DAD-11D1-80B4-00C04FD430C8"})",
             "[]",
         }) {
        EXPECT_THROW(RuleProfiles::fromJSON(json::parse(document)), DecodingError) << document;
    }
}

}  // namespace
}  // namespace tovrin
