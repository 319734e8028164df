/*
 * Checks the two text forms of AppIdentity and its Signer, and how the signer takes part in
 * equality and hashing. Storage keys are one flat string, a lowercase prefix ("apple:",
 * "team:<team>:" or "path:") followed by the identifier, so parsing must split on colons and
 * cannot always undo a team that itself holds one. The JSON form nests the signer as an object
 * with exactly one case key, the team case carrying its text under "_0". decodeError turns a
 * decode that throws into the DecodingError it threw, and the failure tests compare only its kind
 * and description.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <absl/container/flat_hash_set.h>

#include "TovrinCore/values/AppIdentity.h"
#include "TovrinCore/values/AppIdentitySet.h"
#include "TovrinCore/values/DecodingError.h"

namespace tovrin {
namespace {

using json = nlohmann::json;
using Signer = AppIdentity::Signer;

// Prefixes are matched case-sensitively. After "team:" the text up to the next colon is the team,
// and everything after it, colons included, is the identifier. So "team:T" with no second colon
// reads as nothing, while empty teams and empty identifiers are accepted.
TEST(AppIdentity, StorageKeysReadAsTheIdentityTheyName) {
    const struct {
        const char* key;
        std::optional<AppIdentity> identity;
    } cases[] = {
        {"apple:a:b", AppIdentity(Signer::apple(), "a:b")},
        {"team:T:a:b", AppIdentity(Signer::team("T"), "a:b")},
        {"apple:", AppIdentity(Signer::apple(), "")},
        {"path:", AppIdentity(Signer::unverified(), "")},
        {"team::x", AppIdentity(Signer::team(""), "x")},
        {"team::", AppIdentity(Signer::team(""), "")},
        {"path:/Applications/A:B.app/Contents/MacOS/A",
         AppIdentity(Signer::unverified(), "/Applications/A:B.app/Contents/MacOS/A")},
        {"team:T", std::nullopt},
        {"apple", std::nullopt},
        {"", std::nullopt},
        {":x", std::nullopt},
        {"Apple:x", std::nullopt},
        {"TEAM:T:x", std::nullopt},
        {"unverified:/bin/ls", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AppIdentity::fromStorageKey(c.key), c.identity) << c.key;
    }
}

TEST(AppIdentity, StorageKeyRoundTripsUnlessTheTeamHoldsAColon) {
    const AppIdentity identities[] = {
        {Signer::apple(), "com.apple.Safari"},
        {Signer::team("ABCDE12345"), "com.example.app"},
        {Signer::team(""), ""},
        {Signer::unverified(), "/usr/local/bin/tool"},
        {Signer::apple(), "x:y:z"},
    };
    for (const auto& identity : identities) {
        EXPECT_EQ(AppIdentity::fromStorageKey(identity.storageKey()), identity) << identity.storageKey();
    }
    // The exact shapes the parse cases above rely on: the apple and path prefixes carry no signer
    // text.
    EXPECT_EQ(AppIdentity(Signer::apple(), "a").storageKey(), "apple:a");
    EXPECT_EQ(AppIdentity(Signer::team("T"), "a").storageKey(), "team:T:a");
    EXPECT_EQ(AppIdentity(Signer::unverified(), "/a").storageKey(), "path:/a");

    // storageKey writes the team as it is, so "team:A:B:x" splits at its first colon after the
    // prefix and reads back as team "A" with identifier "B:x".
    const AppIdentity colonTeam(Signer::team("A:B"), "x");
    EXPECT_EQ(colonTeam.storageKey(), "team:A:B:x");
    EXPECT_EQ(AppIdentity::fromStorageKey(colonTeam.storageKey()), AppIdentity(Signer::team("A"), "B:x"));
}

TEST(AppIdentity, SignerTakesPartInEqualityAndHashing) {
    const AppIdentity apple(Signer::apple(), "com.example");
    const AppIdentity team(Signer::team("T"), "com.example");
    const AppIdentity otherTeam(Signer::team("U"), "com.example");
    const AppIdentity path(Signer::unverified(), "com.example");
    EXPECT_NE(apple, team);
    EXPECT_NE(team, otherTeam);
    EXPECT_NE(apple, path);
    EXPECT_EQ(team, AppIdentity(Signer::team("T"), "com.example"));
    // A team text on a non-team signer is not part of the value.
    EXPECT_EQ(Signer::apple(), (Signer{Signer::Kind::apple, "ignored"}));

    // Same identifier under four different signers gives four members; lookup needs signer and
    // identifier both to match.
    AppIdentitySet set{apple, team, otherTeam, path};
    EXPECT_EQ(set.size(), 4u);
    EXPECT_TRUE(set.contains(AppIdentity(Signer::team("T"), "com.example")));
    EXPECT_FALSE(set.contains(AppIdentity(Signer::team("T"), "com.example2")));
    // Hashed through KeyedHash, the two equal team("T") signers fold into one, giving three
    // members.
    absl::flat_hash_set<Signer, KeyedHash> signers{Signer::apple(), Signer::team("T"), Signer::team("T"),
                                                   Signer::unverified()};
    EXPECT_EQ(signers.size(), 3u);
}

TEST(AppIdentity, JSONFormRoundTrips) {
    const AppIdentity team(Signer::team("ABCDE12345"), "com.example.app");
    const json written = team.toJSON();
    // "signer" first, then "identifier".
    EXPECT_EQ(team.toJSON().dump(),
              R"({"signer":{"team":{"_0":"ABCDE12345"}},"identifier":"com.example.app"})");
    // Reading back what toJSON wrote gives an equal identity.
    EXPECT_EQ(AppIdentity::fromJSON(written), team);

    EXPECT_EQ(Signer::apple().toJSON(), json::parse(R"({"apple":{}})"));
    EXPECT_EQ(Signer::unverified().toJSON(), json::parse(R"({"unverified":{}})"));
    // An empty team text is still a team signer and survives the round trip.
    for (const Signer& signer : {Signer::apple(), Signer::team(""), Signer::unverified()}) {
        EXPECT_EQ(Signer::fromJSON(signer.toJSON()), signer);
    }
    // Unrelated keys are ignored, at both levels.
    EXPECT_EQ(AppIdentity::fromJSON(json::parse(
                  R"({"identifier":"/bin/sh","signer":{"unverified":{"x":1},"other":2},"extra":true})")),
              AppIdentity(Signer::unverified(), "/bin/sh"));
}

// If decoding succeeds instead of throwing, the test is marked failed without stopping, and a
// placeholder error is returned so the callers can go on comparing.
DecodingError decodeError(const char* text) {
    try {
        AppIdentity::fromJSON(json::parse(text));
    } catch (const DecodingError& error) {
        return error;
    }
    ADD_FAILURE() << "decoded: " << text;
    return DecodingError(DecodingError::Kind::dataCorrupted, "");
}

// Two known case keys, none at all, or only an unknown key each count as the wrong number, with
// the same message.
TEST(AppIdentity, SignerNeedsExactlyOneCaseKey) {
    for (const char* text :
         {R"({"identifier":"x","signer":{"apple":{},"team":{"_0":"T"}}})",
          R"({"identifier":"x","signer":{}})", R"({"identifier":"x","signer":{"other":{}}})"}) {
        const DecodingError error = decodeError(text);
        EXPECT_EQ(error.kind(), DecodingError::Kind::typeMismatch) << text;
        EXPECT_EQ(error.description(), "Invalid number of keys found, expected one.") << text;
    }
    // An unknown key next to a single known case key is not counted.
    EXPECT_EQ(Signer::fromJSON(json::parse(R"({"apple":{},"unrelated":1})")), Signer::apple());
}

// A missing key gives keyNotFound, a null gives valueNotFound, and a value of the wrong JSON type
// gives typeMismatch. This holds at every level, including a team case whose "_0" is absent or not
// a string, and a top level that is an array.
TEST(AppIdentity, MalformedJSONFails) {
    const struct {
        const char* text;
        DecodingError::Kind kind;
    } cases[] = {
        {R"({"signer":{"apple":{}}})", DecodingError::Kind::keyNotFound},
        {R"({"identifier":"x"})", DecodingError::Kind::keyNotFound},
        {R"({"identifier":5,"signer":{"apple":{}}})", DecodingError::Kind::typeMismatch},
        {R"({"identifier":null,"signer":{"apple":{}}})", DecodingError::Kind::valueNotFound},
        {R"({"identifier":"x","signer":{"team":{}}})", DecodingError::Kind::keyNotFound},
        {R"({"identifier":"x","signer":{"team":{"_0":7}}})", DecodingError::Kind::typeMismatch},
        {R"({"identifier":"x","signer":{"team":"T"}})", DecodingError::Kind::typeMismatch},
        {R"({"identifier":"x","signer":{"apple":true}})", DecodingError::Kind::typeMismatch},
        {R"({"identifier":"x","signer":"apple"})", DecodingError::Kind::typeMismatch},
        {R"(["apple:x"])", DecodingError::Kind::typeMismatch},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodeError(c.text).kind(), c.kind) << c.text;
    }
}

}  // namespace
}  // namespace tovrin
