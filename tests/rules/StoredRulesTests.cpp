#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TovrinCore/rules/StoredRules.h"
#include "TovrinCore/values/EncodingError.h"
#include "TovrinCore/values/IPNetwork.h"

namespace tovrin {
namespace {

using json = nlohmann::json;

std::string readTestFile(const std::string& name) {
    std::ifstream in(std::string(TOVRIN_TEST_DATA_DIR) + "/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The keys of every object, depth first, in document order.
std::vector<std::string> keysInOrder(const nlohmann::ordered_json& value) {
    std::vector<std::string> keys;
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            keys.push_back(key);
            const auto inner = keysInOrder(member);
            keys.insert(keys.end(), inner.begin(), inner.end());
        }
    } else if (value.is_array()) {
        for (const auto& element : value) {
            const auto inner = keysInOrder(element);
            keys.insert(keys.end(), inner.begin(), inner.end());
        }
    }
    return keys;
}

// The rule set that tests/data/rules/rules.json holds, built by hand.
RuleSet storedFixture() {
    std::vector<Rule> rules = {
        Rule(AppIdentity(AppIdentity::Signer::team("ABCDE12345"), "com.example.Browser"), std::nullopt,
             std::string("ads.example.net"), std::nullopt, std::nullopt, RuleAction::block, std::nullopt,
             787000000.5),
        Rule(std::nullopt, AppIdentity::Signer::apple(), std::nullopt, IPNetwork::fromText("10.0.0.0/8"),
             PortRange::make(80, 90), RuleAction::allow, 788000000.0, std::nullopt),
        Rule(std::nullopt, std::nullopt, std::string("tracker.example"), std::nullopt, std::nullopt,
             RuleAction::block, std::nullopt, 787000001.25),
    };
    return RuleSet(
        std::move(rules), false, std::vector<std::string>{"pomvel-threats"},
        std::vector<AppListRule>{AppListRule(
            AppIdentity(AppIdentity::Signer::unverified(), "/usr/local/bin/tool"), "custom-abc123")},
        true);
}

StoredRules::ReadError readError(std::string_view bytes) {
    try {
        StoredRules::decode(bytes);
    } catch (const StoredRules::ReadError& error) {
        return error;
    }
    ADD_FAILURE() << "read without error: " << bytes;
    return StoredRules::ReadError::unreadable();
}

TEST(StoredRules, ReadsAStoredFileAndWritesWhatReadsBackEqual) {
    const RuleSet read = StoredRules::decode(readTestFile("rules/rules.json"));
    EXPECT_EQ(read, storedFixture());

    const std::string bytes = StoredRules::encode(read);
    EXPECT_EQ(StoredRules::decode(bytes), read);

    // Compact, with exactly the envelope's two keys.
    EXPECT_EQ(bytes.find('\n'), std::string::npos);
    const json written = json::parse(bytes);
    ASSERT_TRUE(written.is_object());
    EXPECT_EQ(written.size(), 2u);
    EXPECT_EQ(written.at("version"), 1);
    EXPECT_TRUE(written.at("version").is_number_integer());
    EXPECT_EQ(written.at("rules"), read.toJSON());

    // Every object's keys in the order of the stored file, which has them in field order.
    EXPECT_EQ(keysInOrder(nlohmann::ordered_json::parse(bytes)),
              keysInOrder(nlohmann::ordered_json::parse(readTestFile("rules/rules.json"))));
}

TEST(StoredRules, WritingRefusesDatesThatAreNotFinite) {
    for (Date date : {-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        SCOPED_TRACE(date);
        const Rule expiring(std::nullopt, std::nullopt, std::string("example.com"), std::nullopt,
                            std::nullopt, RuleAction::block, date, std::nullopt);
        EXPECT_THROW(StoredRules::encode(RuleSet({expiring}, false)), EncodingError);
    }
}

TEST(StoredRules, ReadsEveryVersionUpToTheCurrentOneAndABareRuleSet) {
    const std::string rules = R"({"rules":[{"domain":"example.com","action":"block"}]})";
    const RuleSet expected({Rule(std::nullopt, std::nullopt, std::string("example.com"), std::nullopt,
                                 std::nullopt, RuleAction::block, std::nullopt, std::nullopt)},
                           false);
    for (const std::string& document : std::vector<std::string>{
             rules,  // bare rule set, no envelope
             R"({"version":null,"rules":[{"domain":"example.com","action":"block"}]})",  // null: bare
             R"({"version":1,"rules":)" + rules + "}",
             R"({"version":1.0,"rules":)" + rules + "}",  // a whole number written as a float
             R"({"version":0,"rules":)" + rules + "}",
             R"({"version":-3,"rules":)" + rules + "}",
             R"({"rules":)" + rules + R"(,"version":1,"note":"ignored"})",
         }) {
        EXPECT_EQ(StoredRules::decode(document), expected) << document;
    }
}

TEST(StoredRules, RefusesANewerVersionWithoutReadingTheRest) {
    EXPECT_EQ(readError(R"({"version":2})"), StoredRules::ReadError::newerVersion(2));
    EXPECT_EQ(readError(R"({"version":2,"rules":"not a rule set"})"),
              StoredRules::ReadError::newerVersion(2));
    EXPECT_EQ(readError(R"({"version":2.0,"rules":[]})"), StoredRules::ReadError::newerVersion(2));
    EXPECT_EQ(readError(R"({"version":9223372036854775807})"),
              StoredRules::ReadError::newerVersion(9223372036854775807));
}

TEST(StoredRules, EverythingElseIsUnreadable) {
    for (const char* document : {
             "", "not json", "[]", R"("rules")", "null",
             "{}",                                       // bare, but no rules
             R"({"version":"1","rules":{"rules":[]}})",  // version as text
             R"({"version":true,"rules":{"rules":[]}})",
             R"({"version":1.5,"rules":{"rules":[]}})",                  // not whole
             R"({"version":9223372036854775808,"rules":{"rules":[]}})",  // beyond 64 bits
             R"({"version":-1e300,"rules":{"rules":[]}})",
             R"({"version":1})",  // no rules
             R"({"version":1,"rules":null})",
             R"({"version":1,"rules":{"rules":[{"domain":"example.com"}]}})",  // a rule without action
             R"({"version":1,"rules":{"rules":[{"action":"block"},{"action":"deny"}]}})",
             R"({"rules":[{"action":"block","ports":{"lower":70000,"upper":80}}]})",
             R"({"version":1,"rules":{"rules":[]}} trailing)",
             R"({"version":1,"rules":{"rules":[]})",  // cut short
         }) {
        EXPECT_EQ(readError(document), StoredRules::ReadError::unreadable()) << document;
    }
}

TEST(StoredRules, ReadErrorsCompareByCaseAndVersion) {
    using ReadError = StoredRules::ReadError;
    EXPECT_EQ(ReadError::newerVersion(2), ReadError::newerVersion(2));
    EXPECT_NE(ReadError::newerVersion(2), ReadError::newerVersion(3));
    EXPECT_NE(ReadError::newerVersion(2), ReadError::unreadable());
    EXPECT_EQ(ReadError::unreadable(), ReadError::unreadable());
}

}  // namespace
}  // namespace tovrin
