/*
 * Checks which app identities count as this program's own and which system apps are protected;
 * each kind of identity pairs a signer with an identifier.
 */
#include <gtest/gtest.h>

#include "TovrinCore/values/SystemApps.h"
#include "TovrinCore/values/TovrinApps.h"

namespace tovrin {
namespace {

TEST(TovrinApps, KeepsPresentIdentifiersSignedByTheTeam) {
    // Absent and empty identifiers are dropped, and the repeated "a" counts once, which leaves
    // two.
    const auto apps = TovrinApps::identities("T", {"a", std::nullopt, "", "a", "b"});
    EXPECT_EQ(apps.size(), 2u);
    EXPECT_TRUE(apps.contains(AppIdentity(AppIdentity::Signer::team("T"), "a")));
    EXPECT_TRUE(apps.contains(AppIdentity(AppIdentity::Signer::team("T"), "b")));
    EXPECT_FALSE(apps.contains(AppIdentity(AppIdentity::Signer::team("U"), "a")));
}

// Without a team, or with an empty one, nothing counts as an own app, and an empty list gives
// nothing either.
TEST(TovrinApps, NoTeamMeansNoOwnApps) {
    EXPECT_TRUE(TovrinApps::identities(std::nullopt, {"a", "b"}).empty());
    EXPECT_TRUE(TovrinApps::identities("", {"a", "b"}).empty());
    EXPECT_TRUE(TovrinApps::identities("T", {}).empty());
}

TEST(SystemApps, ProtectsNineAppleDaemonsIncludingTheResolver) {
    const auto& apps = SystemApps::protectedApps();
    EXPECT_EQ(apps.size(), 9u);
    for (const auto& app : apps) EXPECT_EQ(app.signer, AppIdentity::Signer::apple()) << app.identifier;
    EXPECT_EQ(SystemApps::resolver(), AppIdentity(AppIdentity::Signer::apple(), "com.apple.mDNSResponder"));
    EXPECT_TRUE(apps.contains(SystemApps::resolver()));
    EXPECT_TRUE(
        apps.contains(AppIdentity(AppIdentity::Signer::apple(), "com.apple.CaptiveNetworkAssistant")));
    // Equal addresses show that every call returns the same set.
    EXPECT_EQ(&apps, &SystemApps::protectedApps());
}

TEST(SystemApps, ComparesSignerAndIdentifierExactly) {
    const auto& apps = SystemApps::protectedApps();
    // Matching is exact: a different signer or a change of letter case misses the entry.
    EXPECT_FALSE(apps.contains(AppIdentity(AppIdentity::Signer::team("ABCDE12345"), "com.apple.trustd")));
    EXPECT_FALSE(apps.contains(AppIdentity(AppIdentity::Signer::unverified(), "com.apple.trustd")));
    EXPECT_FALSE(
        apps.contains(AppIdentity(AppIdentity::Signer::apple(), "com.apple.captivenetworkassistant")));
}

}  // namespace
}  // namespace tovrin
