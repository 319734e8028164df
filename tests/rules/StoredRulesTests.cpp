/*
 * Tests StoredRules, which wraps a RuleSet in a versioned envelope for storage and reads it back.
 * Decoding accepts a bare rule set, or an envelope whose whole-number version is at most the one
 * it writes. A newer version is refused with its number before the rest is read, and every other
 * failure is reported as unreadable. Encoding writes the envelope compactly with keys in field
 * order and refuses dates that are not finite. The date test also checks that the RuleSet and
 * RuleProfiles readers reject the same dates and that any accepted date can be exported.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TovrinCore/rules/RuleExport.h"
#include "TovrinCore/rules/RuleProfiles.h"
#include "TovrinCore/rules/StoredRules.h"
#include "TovrinCore/values/DecodingError.h"
#include "TovrinCore/values/EncodingError.h"
#include "TovrinCore/values/IPNetwork.h"

namespace tovrin {
namespace {

using json = nlohmann::json;

// Reads a whole data file as raw bytes, with no newline translation, from under
// TOVRIN_TEST_DATA_DIR.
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
    // Across the three rules each rule field appears at least once: app with domain, signer with
    // network, ports and an expiry, and a domain alone.
    std::vector<Rule> rules = {
        Rule(AppIdentity(AppIdentity::Signer::team("ABCDE12345"), "com.example.Browser"), std::nullopt,
             std::string("ads.example.net"), std::nullopt, std::nullopt, RuleAction::block, std::nullopt,
             787000000.5),
        Rule(std::nullopt, AppIdentity::Signer::apple(), std::nullopt, IPNetwork::fromText("10.0.0.0/8"),
             PortRange::make(80, 90), RuleAction::allow, 788000000.0, std::nullopt),
        Rule(std::nullopt, std::nullopt, std::string("tracker.example"), std::nullopt, std::nullopt,
             RuleAction::block, std::nullopt, 787000001.25),
    };
    // Besides the rules, the set has one list switched on for every app, one per-app list entry
    // and blockEverything set.
    return RuleSet(
        std::move(rules), false, std::vector<std::string>{"pomvel-threats"},
        std::vector<AppListRule>{AppListRule(
            AppIdentity(AppIdentity::Signer::unverified(), "/usr/local/bin/tool"), "custom-abc123")},
        true);
}

// Returns the ReadError that decode throws. A decode that succeeds is recorded as a failure, and
// unreadable is returned after it so that the comparison at the call site can still run.
StoredRules::ReadError readError(std::string_view bytes) {
    try {
        StoredRules::decode(bytes);
    } catch (const StoredRules::ReadError& error) {
        return error;
    }
    ADD_FAILURE() << "read without error: " << bytes;
    return StoredRules::ReadError::unreadable();
}

// Decoding the stored file gives the hand-built set, and encoding then decoding gives it again.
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
    // The version must be written as the integer 1 rather than 1.0, and rules must hold the set's
    // own JSON form.
    EXPECT_TRUE(written.at("version").is_number_integer());
    EXPECT_EQ(written.at("rules"), read.toJSON());

    // Every object's keys in the order of the stored file, which has them in field order.
    EXPECT_EQ(keysInOrder(nlohmann::ordered_json::parse(bytes)),
              keysInOrder(nlohmann::ordered_json::parse(readTestFile("rules/rules.json"))));
}

// Encoding throws EncodingError for a non-finite expiry instead of writing it.
TEST(StoredRules, WritingRefusesDatesThatAreNotFinite) {
    for (Date date : {-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        SCOPED_TRACE(date);
        const Rule expiring(std::nullopt, std::nullopt, std::string("example.com"), std::nullopt,
                            std::nullopt, RuleAction::block, date, std::nullopt);
        EXPECT_THROW(StoredRules::encode(RuleSet({expiring}, false)), EncodingError);
    }
}

// A document with a rules array and no version, or with a null version, is read as a bare set. A
// whole-number version of 1 or below, even written as 1.0, wraps a full set under rules, and
// versions 0 and -3 read like 1. Extra keys and key order do not matter.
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

// A version above 1 stops decoding with newerVersion carrying that number, so missing or malformed
// rules after it do not turn the error into unreadable. The version 2.0 reads as 2, and the
// largest signed 64-bit value is still reported as itself.
TEST(StoredRules, RefusesANewerVersionWithoutReadingTheRest) {
    EXPECT_EQ(readError(R"({"version":2})"), StoredRules::ReadError::newerVersion(2));
    EXPECT_EQ(readError(R"({"version":2,"rules":"not a rule set"})"),
              StoredRules::ReadError::newerVersion(2));
    EXPECT_EQ(readError(R"({"version":2.0,"rules":[]})"), StoredRules::ReadError::newerVersion(2));
    EXPECT_EQ(readError(R"({"version":9223372036854775807})"),
              StoredRules::ReadError::newerVersion(9223372036854775807));
}

// A version that is text, bool or fractional is unreadable rather than newer. So is one beyond the
// signed 64-bit range, or -1e300, even though -3 reads. An envelope without rules or with any bad
// rule is unreadable too, and a port bound of 70000 fails even in a bare set.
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

// Every reader of rules takes only dates the export file can write, the years 0001 to 9999, so
// that rules accepted anywhere can always be exported.
TEST(StoredRules, DatesOutsideTheYearsOneToNineThousandNineHundredNinetyNineDoNotRead) {
    // Builds a bare set holding one block rule whose created or expires key carries the given
    // number exactly as written.
    const auto document = [](const std::string& key, const std::string& date) {
        return R"({"rules":[{"domain":"example.com","action":"block",")" + key + R"(":)" + date + "}]}";
    };
    // The cases show the lower bound included and the upper one excluded: 252423993599.9 reads,
    // while -63113904000.5 and 252423993600 do not.
    struct Case {
        std::string date;
        bool reads;
    };
    // -63113904000 is 0001-01-01T00:00:00Z, 252423993599 is 9999-12-31T23:59:59Z (Python's
    // datetime counts the same: (datetime(1, 1, 1) - datetime(2001, 1, 1)).total_seconds()).
    const std::vector<Case> cases = {
        {"-63113904000", true},    {"252423993599", true},
        {"252423993599.9", true},  {"0", true},
        {"-63113904000.5", false}, {"-63113904001", false},
        {"252423993600", false},   {"1e15", false},
        {"-1e300", false},         {"1.7976931348623157e308", false},
    };
    // Each date is tried under both keys and through three readers: the stored envelope, a bare
    // RuleSet, and a profiles document with one profile whose id matches activeID.
    for (const std::string key : {"created", "expires"}) {
        for (const Case& test : cases) {
            SCOPED_TRACE(key + " " + test.date);
            const std::string bare = document(key, test.date);
            const std::string stored = R"({"version":1,"rules":)" + bare + "}";
            const std::string profiles =
                R"({"activeID":"00000000-0000-4000-8000-000000000001",)"
                R"("profiles":[{"id":"00000000-0000-4000-8000-000000000001","name":"P",)"
                R"("rules":)" +
                bare + "}]}";
            // An accepted date must give the same set through both rule readers and also encode
            // through RuleExport without throwing. A rejected one must fail in all three readers,
            // the stored one as unreadable.
            if (test.reads) {
                const RuleSet read = StoredRules::decode(stored);
                EXPECT_EQ(RuleSet::fromDecoding(bare), read);
                EXPECT_NO_THROW(RuleProfiles::fromJSON(json::parse(profiles)));
                EXPECT_NO_THROW(RuleExport(read, std::nullopt, 0).encoded());
            } else {
                EXPECT_EQ(readError(stored), StoredRules::ReadError::unreadable());
                EXPECT_THROW(RuleSet::fromDecoding(bare), DecodingError);
                EXPECT_THROW(RuleProfiles::fromJSON(json::parse(profiles)), DecodingError);
            }
        }
    }
}

// ReadError equality compares the case and, for newerVersion, also the version number.
TEST(StoredRules, ReadErrorsCompareByCaseAndVersion) {
    using ReadError = StoredRules::ReadError;
    EXPECT_EQ(ReadError::newerVersion(2), ReadError::newerVersion(2));
    EXPECT_NE(ReadError::newerVersion(2), ReadError::newerVersion(3));
    EXPECT_NE(ReadError::newerVersion(2), ReadError::unreadable());
    EXPECT_EQ(ReadError::unreadable(), ReadError::unreadable());
}

}  // namespace
}  // namespace tovrin
