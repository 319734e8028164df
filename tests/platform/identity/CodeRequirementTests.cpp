/*
 * Tests the parsing and matching of code requirements. compile accepts exactly three requirement
 * texts, turning them into the Platform, Team or App alternative, and gives nullopt for any other
 * text, even one that differs only in case, spacing, quoting or an added clause. isSatisfiedBy
 * takes a boolean, an identifier and an optional team, and each alternative checks only the facts
 * its text names.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TovrinPlatform/identity/CodeRequirement.h"

namespace tovrin {
namespace {

using Platform = CodeRequirement::Platform;
using Team = CodeRequirement::Team;
using App = CodeRequirement::App;

// The refused texts are near misses of the accepted ones: a trailing space, "Anchor" in upper
// case, "generic" without a clause, an "or" combination, an unquoted or empty team, a space,
// doubled quote, escaped quote or dot inside the team, and an underscore in an identifier. In the
// App form they also include an empty identifier, an empty team, and a missing team clause.
TEST(CodeRequirementTests, CompilesExactlyTheThreeKnownForms) {
    struct Case {
        std::string text;
        std::optional<CodeRequirement> compiled;
    };
    const std::string team = "anchor apple generic and certificate leaf[subject.OU] = ";
    const std::string app = "anchor apple generic and identifier ";
    for (const Case& c : std::vector<Case>{
             {"anchor apple", CodeRequirement{Platform{}}},
             {team + "\"ABCDE12345\"", CodeRequirement{Team{"ABCDE12345"}}},
             {team + "\"abcde12345\"", CodeRequirement{Team{"abcde12345"}}},
             {app + "\"com.example.app-2\" and certificate leaf[subject.OU] = \"ABCDE12345\"",
              CodeRequirement{App{"com.example.app-2", "ABCDE12345"}}},
             {"", std::nullopt},
             {"anchor apple ", std::nullopt},
             {"Anchor apple", std::nullopt},
             {"anchor apple generic", std::nullopt},
             {"anchor apple or anchor apple generic", std::nullopt},
             {team + "ABCDE12345", std::nullopt},
             {team + "\"\"", std::nullopt},
             {team + "\"ABCDE 12345\"", std::nullopt},
             {team + "\"ABCDE\"\"12345\"", std::nullopt},
             {team + "\"ABC\\\"DE\"", std::nullopt},
             {team + "\"ABCDE12345\" or anchor apple", std::nullopt},
             {team + "\"ABCDE12345\" ", std::nullopt},
             {team + "\"ABCDE.12345\"", std::nullopt},
             {app + "\"com.example_app\" and certificate leaf[subject.OU] = \"ABCDE12345\"", std::nullopt},
             {app + "\"com.example.app\" and certificate leaf[subject.OU] = \"\"", std::nullopt},
             {app + "\"com.example.app\"", std::nullopt},
             {app + "\"\" and certificate leaf[subject.OU] = \"ABCDE12345\"", std::nullopt},
         }) {
        // The text is streamed with each failure, since the cases carry no names.
        EXPECT_EQ(CodeRequirement::compile(c.text), c.compiled) << c.text;
    }
}

TEST(CodeRequirementTests, EachFormTestsItsOwnFacts) {
    const std::optional<std::string> none;
    const CodeRequirement platform{Platform{}};
    const CodeRequirement team{Team{"ABCDE12345"}};
    const CodeRequirement app{App{"com.example.app", "ABCDE12345"}};

    // Platform looks only at the boolean: it accepts "coreutils" with no team and refuses a known
    // identifier and team when the boolean is false.
    EXPECT_TRUE(platform.isSatisfiedBy(true, "coreutils", none));
    EXPECT_FALSE(platform.isSatisfiedBy(false, "com.example.app", "ABCDE12345"));

    EXPECT_TRUE(team.isSatisfiedBy(false, "anything", "ABCDE12345"));
    EXPECT_FALSE(team.isSatisfiedBy(true, "coreutils", none));
    // compile accepts a lower-case team, but matching compares the team byte for byte, so
    // "ABCDE12345" does not match "abcde12345".
    EXPECT_FALSE(team.isSatisfiedBy(false, "x", "abcde12345"));  // compared exactly

    EXPECT_TRUE(app.isSatisfiedBy(false, "com.example.app", "ABCDE12345"));
    EXPECT_FALSE(app.isSatisfiedBy(false, "com.example.other", "ABCDE12345"));
    EXPECT_FALSE(app.isSatisfiedBy(false, "com.example.app", "OTHERTEAM1"));
    // App needs both the identifier and the team to match. A true boolean with no team does not
    // stand in for them.
    EXPECT_FALSE(app.isSatisfiedBy(true, "com.example.app", none));
}

}  // namespace
}  // namespace tovrin
