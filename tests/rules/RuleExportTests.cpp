/*
 * Checks how a RuleExport is written to bytes and read back. It covers the exact output, rounding
 * of sub-second dates, parsing of offsets, and the errors raised for dates that cannot be written
 * and for text that is not UTF-8. It also covers reading a bare rule set as an export, keeping
 * older versions, and the error chosen for each refused document. The helpers build rules and a
 * full rule set, and readError turns a thrown ReadError into a value so that cases can be compared
 * with plain equality.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TovrinCore/rules/RuleExport.h"
#include "TovrinCore/values/EncodingError.h"
#include "TovrinCore/values/IPNetwork.h"

namespace tovrin {
namespace {

using json = nlohmann::json;
using ReadError = RuleExport::ReadError;

// Builds a rule whose only condition is a domain, with the block action; the dates pass straight
// through so that tests can watch how they are written and read.
Rule domainBlock(std::string domain, std::optional<Date> expires = std::nullopt,
                 std::optional<Date> created = std::nullopt) {
    return Rule(std::nullopt, std::nullopt, std::move(domain), std::nullopt, std::nullopt, RuleAction::block,
                expires, created);
}

// 2024-02-29T12:34:56Z and 2021-06-15T05:30:00Z as seconds since 2001-01-01.
constexpr Date leapDay = 730902896;
constexpr Date midJune = 645427800;

// Two rules between them use both signer kinds, both date fields, a network and a port range, and
// the set turns on block-new-apps and one list, so the exact-bytes test sees every key the writer
// emits.
RuleSet fixture() {
    std::vector<Rule> rules = {
        Rule(AppIdentity(AppIdentity::Signer::team("ABCDE12345"), "com.example.Browser"), std::nullopt,
             std::string("ads.example.net"), std::nullopt, std::nullopt, RuleAction::block, std::nullopt,
             midJune),
        Rule(AppIdentity(AppIdentity::Signer::unverified(), "/usr/local/bin/tool"), std::nullopt,
             std::nullopt, IPNetwork::fromText("10.0.0.0/8"), PortRange::make(80, 90), RuleAction::allow,
             leapDay, std::nullopt),
    };
    return RuleSet(std::move(rules), true, std::vector<std::string>{"pomvel-threats"}, std::nullopt,
                   std::nullopt);
}

// Returns the ReadError that fromDecoding throws; if the read succeeds it records a failure and
// returns newerVersion(-1), which no expected case here uses, so the caller's comparison fails
// too.
ReadError readError(std::string_view bytes) {
    try {
        RuleExport::fromDecoding(bytes);
    } catch (const ReadError& error) {
        return error;
    }
    ADD_FAILURE() << "read without error: " << bytes;
    return ReadError::newerVersion(-1);
}

// The exact bytes: indented, keys sorted at every level, "/" unescaped, every date as UTC text.
TEST(RuleExport, WritesAReadableFileAndReadsItBack) {
    // Using leapDay as the export date lets the exported text and the second rule's expiry be
    // checked against the same value.
    const RuleExport original(fixture(), "Work", leapDay);
    const std::string bytes = original.encoded();
    EXPECT_EQ(bytes, R"({
  "exported": "2024-02-29T12:34:56Z",
  "format": "tovrin-rules",
  "profile": "Work",
  "rules": {
    "blockNewApps": true,
    "enabledLists": [
      "pomvel-threats"
    ],
    "rules": [
      {
        "action": "block",
        "app": {
          "identifier": "com.example.Browser",
          "signer": {
            "team": {
              "_0": "ABCDE12345"
            }
          }
        },
        "created": "2021-06-15T05:30:00Z",
        "domain": "ads.example.net"
      },
      {
        "action": "allow",
        "app": {
          "identifier": "/usr/local/bin/tool",
          "signer": {
            "unverified": {}
          }
        },
        "expires": "2024-02-29T12:34:56Z",
        "network": "10.0.0.0/8",
        "ports": {
          "lower": 80,
          "upper": 90
        }
      }
    ]
  },
  "version": 1
})");
    // Reading the written bytes must give an object equal to the original, so no field may be lost
    // or changed on the way through.
    EXPECT_EQ(RuleExport::fromDecoding(bytes), original);

    // Without a profile the key is left out.
    const RuleExport unnamed(fixture(), std::nullopt, leapDay);
    // The check parses the output and tests for the key, rather than comparing bytes, because only
    // the absence of the key matters here.
    EXPECT_FALSE(json::parse(unnamed.encoded()).contains("profile"));
    EXPECT_EQ(RuleExport::fromDecoding(unnamed.encoded()), unnamed);
}

// Written dates drop their fraction by rounding down, not toward zero: midJune + 0.5 reads back as
// midJune, leapDay + 0.999 as leapDay, and -0.25 as -1.
TEST(RuleExport, SubSecondsAreRoundedDownOnTheWay) {
    const RuleExport original(RuleSet({domainBlock("example.com", leapDay + 0.999, -0.25)}, false),
                              std::nullopt, midJune + 0.5);
    const RuleExport read = RuleExport::fromDecoding(original.encoded());
    EXPECT_EQ(read.exported, midJune);
    EXPECT_EQ(read.rules.rules.at(0).expires, leapDay);
    EXPECT_EQ(read.rules.rules.at(0).created, -1);
}

// An offset is applied on reading: 14:34:56.5+02:00 is 12:34:56.5Z, which is leapDay + 0.5, and
// 00:00:00-05:30 is 05:30:00Z, which is midJune; the number 2 is expected to read as the block
// action.
TEST(RuleExport, ReadsFractionalSecondsAndOffsets) {
    const RuleExport read = RuleExport::fromDecoding(R"({
        "format": "tovrin-rules", "version": 1, "exported": "2024-02-29T14:34:56.5+02:00",
        "rules": {"rules": [{"domain": "example.com", "action": 2, "created": "2021-06-15T00:00:00-05:30"}]}
    })");
    EXPECT_EQ(read, RuleExport(RuleSet({domainBlock("example.com", std::nullopt, midJune)}, false),
                               std::nullopt, leapDay + 0.5));
}

TEST(RuleExport, ADateWithoutTextRaisesTheWritersError) {
    // The first two values lie just outside the range the writer can put as text, and the rest are
    // not representable or not finite.
    for (Date date : {InternetDateTime::earliestWritable - 1, InternetDateTime::latestWritable + 1, 1e300,
                      -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        SCOPED_TRACE(date);
        // Constructing the export does not throw; the EncodingError comes only from encoded(),
        // both for the export date and for a date inside a rule.
        EXPECT_THROW(RuleExport(RuleSet(), std::nullopt, date).encoded(), EncodingError);
        EXPECT_THROW(
            RuleExport(RuleSet({domainBlock("example.com", std::nullopt, date)}, false), std::nullopt, 0)
                .encoded(),
            EncodingError);
    }
    // The years 0001 and 9999 themselves are written.
    EXPECT_NO_THROW(RuleExport(RuleSet(), std::nullopt, InternetDateTime::earliestWritable).encoded());
    // latestWritable + 0.9 is still accepted, because the fraction is rounded down before the date
    // is written.
    EXPECT_NO_THROW(RuleExport(RuleSet(), std::nullopt, InternetDateTime::latestWritable + 0.9).encoded());
    // So is a text that is not UTF-8: it raises instead.
    EXPECT_THROW(RuleExport(RuleSet({domainBlock("bad\xff.example")}, false), std::nullopt, 0).encoded(),
                 EncodingError);
}

// A document with only a rules array at the top is read as a bare rule set, whose dates are
// numbers. The export fields are then filled in: the format and version 1, distantPast as the
// export date, and no profile. The third case shows that "exported" and "profile" keys of the
// wrong type are ignored rather than refused.
TEST(RuleExport, ReadsABareRuleSetAsAnExportFromTheDistantPast) {
    for (
        const char* document : {
            R"({"rules": [{"domain": "example.com", "action": "block", "created": 645427800}]})",
            R"({"format": null, "rules": [{"domain": "example.com", "action": "block", "created": 645427800}]})",
            // Other keys are ignored.
            R"({"exported": 5, "profile": ["x"], "rules": [{"domain": "example.com", "action": "block",
                 "created": 645427800}]})",
        }) {
        SCOPED_TRACE(document);
        const RuleExport read = RuleExport::fromDecoding(document);
        EXPECT_EQ(read.format, "tovrin-rules");
        EXPECT_EQ(read.version, 1);
        EXPECT_EQ(read.exported, RuleExport::distantPast);
        EXPECT_EQ(read.profile, std::nullopt);
        EXPECT_EQ(read.rules, RuleSet({domainBlock("example.com", std::nullopt, midJune)}, false));
        // And it can be exported again as it is.
        EXPECT_EQ(RuleExport::fromDecoding(read.encoded()), read);
    }
    // distantPast lies before 1970, so a bare rule set can never look newer than any real export.
    EXPECT_LT(RuleExport::distantPast, InternetDateTime::parse("1970-01-01T00:00:00Z"));
}

// A version below the current one is kept as read, even a negative one, rather than raised to 1.
TEST(RuleExport, KeepsTheVersionOfOlderFiles) {
    for (int64_t version : {0, -3}) {
        const std::string document = R"({"format": "tovrin-rules", "version": )" + std::to_string(version) +
                                     R"(, "exported": "2024-02-29T12:34:56Z", "rules": {"rules": []}})";
        EXPECT_EQ(RuleExport::fromDecoding(document).version, version);
    }
}

TEST(RuleExport, RefusesWhatIsNoRulesFileOfThisVersion) {
    // A rule set without dates, so it is valid as an export's rules value and its date rules do
    // not interfere with the cases.
    const std::string rules = R"({"rules": [{"domain": "example.com", "action": "block"}]})";
    // valid has no version key, so each case that uses it adds its own version in front.
    const std::string valid =
        R"("format": "tovrin-rules", "exported": "2024-02-29T12:34:56Z", "rules": )" + rules;
    // A version above 1, even one written as 2.0, gives newerVersion whatever the rest holds. Any
    // other failure gives notRules, including a missing, null, textual, fractional or huge
    // version, a wrong or differently cased format, a missing date or rules key, a date in the
    // wrong form, an unreadable rule, malformed JSON, and a top level that is not an object.
    const std::vector<std::pair<std::string, ReadError>> cases = {
        // A later version is told apart before anything else is read.
        {R"({"format": "tovrin-rules", "version": 2})", ReadError::newerVersion(2)},
        {R"({"format": "tovrin-rules", "version": 7, "rules": "broken"})", ReadError::newerVersion(7)},
        {R"({"format": "tovrin-rules", "version": 2.0, "exported": 1})", ReadError::newerVersion(2)},
        {"{\"version\": 2, " + valid + "}", ReadError::newerVersion(2)},
        // Everything else is not rules.
        {"{" + valid + "}", ReadError::notRules()},  // no version
        {"{\"version\": null, " + valid + "}", ReadError::notRules()},
        {"{\"version\": \"1\", " + valid + "}", ReadError::notRules()},
        {"{\"version\": 1.5, " + valid + "}", ReadError::notRules()},
        {"{\"version\": 1e30, " + valid + "}", ReadError::notRules()},
        {R"({"format": "other-rules", "version": 1, "exported": "2024-02-29T12:34:56Z", "rules": )" + rules +
             "}",
         ReadError::notRules()},
        {R"({"format": "Tovrin-Rules", "version": 1, "exported": "2024-02-29T12:34:56Z", "rules": )" + rules +
             "}",
         ReadError::notRules()},
        {R"({"format": 1, "version": 1, "exported": "2024-02-29T12:34:56Z", "rules": )" + rules + "}",
         ReadError::notRules()},
        {R"({"format": "tovrin-rules", "version": 1, "rules": )" + rules + "}", ReadError::notRules()},
        {R"({"format": "tovrin-rules", "version": 1, "exported": "2024-02-29T12:34:56Z"})",
         ReadError::notRules()},
        // Dates of an export are texts, and those of a bare rule set numbers.
        {R"({"format": "tovrin-rules", "version": 1, "exported": 730902896, "rules": )" + rules + "}",
         ReadError::notRules()},
        {R"({"format": "tovrin-rules", "version": 1, "exported": "2024-02-29T12:34:56Z", "rules": {"rules": [
            {"domain": "example.com", "action": "block", "created": 645427800}]}})",
         ReadError::notRules()},
        {R"({"format": "tovrin-rules", "version": 1, "exported": "2024-02-29 12:34:56", "rules": )" + rules +
             "}",
         ReadError::notRules()},
        {R"({"rules": [{"domain": "example.com", "action": "block", "created": "2021-06-15T06:00:00Z"}]})",
         ReadError::notRules()},
        // A date that could not be written again, which would block every later export.
        {R"({"format": "tovrin-rules", "version": 1, "exported": "0000-06-01T00:00:00Z", "rules": )" + rules +
             "}",
         ReadError::notRules()},
        {R"({"format": "tovrin-rules", "version": 1, "exported": "2024-02-29T12:34:56Z", "rules": {"rules": [
            {"domain": "example.com", "action": "block", "expires": "0001-01-01T00:00:00+00:01"}]}})",
         ReadError::notRules()},
        {R"({"format": "tovrin-rules", "version": 1, "exported": "2024-02-29T12:34:56Z", "rules": {"rules": [
            {"domain": "example.com", "action": "block", "created": "9999-12-31T23:59:59-00:01"}]}})",
         ReadError::notRules()},
        // A rule that does not read fails the file.
        {R"({"format": "tovrin-rules", "version": 1, "exported": "2024-02-29T12:34:56Z", "rules": {"rules": [
            {"domain": "example.com", "action": "deny"}]}})",
         ReadError::notRules()},
        // The rules file's envelope is neither an export nor a bare rule set.
        {"{\"version\": 1, \"rules\": " + rules + "}", ReadError::notRules()},
        {R"({"exported": "2024-02-29T12:34:56Z", "profile": "Work"})", ReadError::notRules()},
        {"", ReadError::notRules()},
        {"not json", ReadError::notRules()},
        {"{\"rules\": []", ReadError::notRules()},
        {"[" + rules + "]", ReadError::notRules()},
        {R"("tovrin-rules")", ReadError::notRules()},
        {"null", ReadError::notRules()},
        {"1", ReadError::notRules()},
    };
    // SCOPED_TRACE attaches the document to any failure, so a mismatch shows which case broke.
    for (const auto& [document, expected] : cases) {
        SCOPED_TRACE(document);
        EXPECT_EQ(readError(document), expected);
    }
}

}  // namespace
}  // namespace tovrin
