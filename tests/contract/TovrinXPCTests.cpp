#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TovrinCore/TovrinFilterXPC.h"
#include "TovrinCore/TovrinXPC.h"

namespace tovrin {
namespace {

TEST(TovrinXPCTests, TheRequirementNamesTheAppAndItsTeamInQuotes) {
    EXPECT_EQ(TovrinXPC::requirement("org.tovrin.app", "ABCDE12345"),
              "anchor apple generic and identifier \"org.tovrin.app\" and certificate leaf[subject.OU] = "
              "\"ABCDE12345\"");
    // Lower case and any length are the team identifier's own business here.
    EXPECT_EQ(TovrinXPC::requirement("a-b.c", "abc"),
              "anchor apple generic and identifier \"a-b.c\" and certificate leaf[subject.OU] = \"abc\"");
}

TEST(TovrinXPCTests, NoRequirementForIdentifiersOutsideTheirCharacters) {
    const std::vector<std::pair<std::string, std::string>> refused{
        {"org.tovrin.app", ""},
        {"org.tovrin.app", "ABCDE-12345"},
        {"org.tovrin.app", "ABC\"DE"},
        {"org.tovrin.app", "ABCD\xC3\x89"},  // a non-ASCII letter
        {"", "ABCDE12345"},
        {"org_tovrin.app", "ABCDE12345"},
        {"org.tovrin app", "ABCDE12345"},
        {"org.tovrin.app\" or anchor apple", "ABCDE12345"},
        {"org.tovrin.\xC3\xA4pp", "ABCDE12345"},
    };
    for (const auto& [identifier, team] : refused) {
        SCOPED_TRACE(identifier + " / " + team);
        EXPECT_EQ(TovrinXPC::requirement(identifier, team), std::nullopt);
    }
}

TEST(TovrinXPCTests, SetRulesResultsHaveTheirRawValuesOnly) {
    EXPECT_EQ(TovrinXPC::setRulesResult(0), TovrinXPC::SetRulesResult::saved);
    EXPECT_EQ(TovrinXPC::setRulesResult(1), TovrinXPC::SetRulesResult::conflict);
    EXPECT_EQ(TovrinXPC::setRulesResult(2), TovrinXPC::SetRulesResult::notSaved);
    EXPECT_EQ(TovrinXPC::setRulesResult(3), std::nullopt);
    EXPECT_EQ(TovrinXPC::setRulesResult(-1), std::nullopt);
}

TEST(TovrinXPCTests, RequestNumbersFollowTheProtocolsDeclarationOrder) {
    EXPECT_EQ(TovrinFilterXPC::shape(0), nullptr);
    EXPECT_EQ(TovrinFilterXPC::shape(22), nullptr);
    const std::vector<std::pair<uint8_t, std::string_view>> numbered{
        {1, "statusWithReply:"},
        {3, "trafficChangesSince:epoch:sequence:fromHour:reply:"},
        {8, "setRules:ifRevision:reply:"},
        {12, "installBlocklistWithId:name:url:domains:reply:"},
        {20, "pausedUntilReply:"},
        {21, "setRules:ifRevision:replyNamingUnapplied:"},
    };
    for (const auto& [number, selector] : numbered) {
        ASSERT_NE(TovrinFilterXPC::shape(number), nullptr);
        EXPECT_EQ(TovrinFilterXPC::shape(number)->selector, selector);
        EXPECT_EQ(static_cast<uint8_t>(TovrinFilterXPC::shape(number)->method), number);
    }
}

}  // namespace
}  // namespace tovrin
