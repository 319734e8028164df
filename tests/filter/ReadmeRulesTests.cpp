// The rules the README shows a user, taken from the README itself and loaded as the filter loads
// its "rules.json" at start, so that the text and the reader cannot drift apart: every fragment
// `"key": value` of its "Rules and lists" section and its sample rules.json.
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TovrinFilter/RulesFiles.h"
#include "tests/filter/FilterStorageFixture.h"

namespace tovrin {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The README's section "## Rules and lists", up to the next section.
std::string rulesSection() {
    const std::string readme = FilterStorageFixture::contentsOf(
        fs::path(TOVRIN_TEST_DATA_DIR).parent_path().parent_path() / "README.md");
    const size_t start = readme.find("\n## Rules and lists\n");
    EXPECT_NE(start, std::string::npos) << "the README has no section Rules and lists";
    if (start == std::string::npos) return {};
    const size_t end = readme.find("\n## ", start + 1);
    return readme.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Every code span of the section that is one JSON member, `"key": value`, its line breaks (the
// README wraps long spans) read as spaces.
std::vector<std::string> memberFragments(const std::string& section) {
    std::vector<std::string> fragments;
    static const std::regex span(R"(`("[A-Za-z]+": [^`]+)`)");
    for (auto it = std::sregex_iterator(section.begin(), section.end(), span); it != std::sregex_iterator();
         ++it) {
        std::string text = (*it)[1];
        for (char& c : text) {
            if (c == '\n') c = ' ';
        }
        fragments.push_back(text);
    }
    return fragments;
}

// The document the README shows under `cat "$STATE/rules.json"`.
std::string sampleRulesFile(const std::string& section) {
    const std::string command = "$ cat \"$STATE/rules.json\"\n";
    const size_t start = section.find(command);
    if (start == std::string::npos) return {};
    const size_t from = start + command.size();
    return section.substr(from, section.find("```", from) - from);
}

class ReadmeRulesTests : public FilterStorageFixture {
  protected:
    RulesFiles rulesFiles{support, clock, log.lifecycleLogger};

    // The rule set in `document`, read from "rules.json" as the filter reads it at start.
    RuleSet load(const std::string& document) {
        put(root / "rules.json", document);
        sink.clear();
        RuleSet rules = rulesFiles.loadStoredRules();
        EXPECT_EQ(sink.messages(), std::vector<std::string>{}) << document;
        return rules;
    }
};

TEST_F(ReadmeRulesTests, EveryRuleFormTheReadmeShowsReadsAsWritten) {
    const std::set<std::string> ruleKeys = {"action", "domain", "network", "ports",
                                            "app",    "signer", "expires", "created"};
    const std::set<std::string> ruleSetKeys = {"enabledLists", "appLists", "blockNewApps", "blockEverything"};
    std::set<std::string> shown;
    for (const std::string& fragment : memberFragments(rulesSection())) {
        SCOPED_TRACE(fragment);
        const json member = json::parse("{" + fragment + "}", nullptr, false);
        ASSERT_FALSE(member.is_discarded()) << "the README shows a member that is not JSON";
        const std::string key = member.begin().key();
        const json& value = member.begin().value();
        if (!ruleKeys.contains(key) && !ruleSetKeys.contains(key)) continue;
        shown.insert(key);
        json ruleSet = {{"rules", json::array()}};
        if (ruleKeys.contains(key)) {
            json rule = {{"action", "block"}};
            rule[key] = value;
            ruleSet["rules"].push_back(rule);
        } else {
            ruleSet[key] = value;
        }
        const RuleSet read = load(json{{"version", 1}, {"rules", ruleSet}}.dump());
        // The member was read, not passed over: it is written back as the README shows it.
        const json written = json::parse(read.toJSON().dump());
        if (ruleKeys.contains(key)) {
            ASSERT_EQ(read.rules.size(), 1u);
            EXPECT_EQ(written["rules"][0][key], value);
        } else {
            EXPECT_EQ(written[key], value);
        }
    }
    std::set<std::string> every = ruleKeys;
    every.insert(ruleSetKeys.begin(), ruleSetKeys.end());
    EXPECT_EQ(shown, every) << "the README no longer shows every member of a rule and a rule set";
}

TEST_F(ReadmeRulesTests, TheReadmesSampleRulesFileLoadsWithEveryRule) {
    const std::string document = sampleRulesFile(rulesSection());
    ASSERT_FALSE(document.empty()) << "the README shows no rules.json";
    const json shown = json::parse(document);
    const RuleSet read = load(document);
    EXPECT_EQ(read.rules.size(), shown["rules"]["rules"].size());
    EXPECT_EQ(json::parse(read.toJSON().dump()), shown["rules"]);
}

}  // namespace
}  // namespace tovrin
