/*
 * Checks that VendorConfigurationReader::read turns JSON text into a PropertyListValue dictionary,
 * and that it throws DecodingError for any text that is not one whole object of acceptable values.
 * The table-driven tests run their cases under SCOPED_TRACE so that a failure names its input. The
 * last test passes read's result to OrganizationPolicy::fromVendorConfiguration, which ties the
 * reader to the policy it produces.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TovrinCore/organization/OrganizationPolicy.h"
#include "TovrinCore/values/DecodingError.h"
#include "TovrinPlatform/provider/VendorConfigurationReader.h"

namespace tovrin {
namespace {

using Dictionary = PropertyListValue::Dictionary;
using Array = PropertyListValue::Array;

// Builds an object whose one member holds depth - 1 nested arrays around the number 1, so the
// object and its arrays make depth levels. For example, nested(3) gives {"a":[[1]]}. The tests
// call it with maxDepth and maxDepth + 1 to pin the limit from both sides.
std::string nested(int depth) {
    std::string text = "{\"a\":";
    for (int i = 1; i < depth; ++i) text += "[";
    text += "1";
    for (int i = 1; i < depth; ++i) text += "]";
    return text + "}";
}

TEST(VendorConfigurationReaderTests, ReadsEachJSONValueAsItsPropertyListValue) {
    struct Case {
        std::string json;
        Dictionary expected;
    };
    // The smallest value is written as -9223372036854775807 - 1 because the literal
    // 9223372036854775808 does not fit in int64_t before negation.
    const std::vector<Case> cases = {
        {"{}", {}},
        {R"({"Organization": "Example Ltd", "AllowPause": true, "BlockNewApps": false})",
         {{"Organization", "Example Ltd"}, {"AllowPause", true}, {"BlockNewApps", false}}},
        {R"({"small": -3, "zero": 0, "largest": 9223372036854775807, "smallest": -9223372036854775808})",
         {{"small", int64_t{-3}},
          {"zero", int64_t{0}},
          {"largest", int64_t{9223372036854775807}},
          {"smallest", int64_t{-9223372036854775807 - 1}}}},
        // A number written with a point or an exponent is real, even when whole.
        {R"({"a": 1.5, "b": 1.0, "c": 1e3, "d": -2.5E-1})",
         {{"a", 1.5}, {"b", 1.0}, {"c", 1000.0}, {"d", -0.25}}},
        {R"({"BlockedApps": ["com.example.app", "/usr/bin/tool"], "empty": [], "none": {}})",
         {{"BlockedApps", Array{"com.example.app", "/usr/bin/tool"}},
          {"empty", Array{}},
          {"none", Dictionary{}}}},
        {R"({"outer": {"list": [1, [true, "x"], {"k": 2.5}]}})",
         {{"outer", Dictionary{{"list", Array{int64_t{1}, Array{true, "x"}, Dictionary{{"k", 2.5}}}}}}}},
        // Escapes and text beyond ASCII arrive as UTF-8.
        {R"({"Organization": "Caf\u00e9 \"Z\"", "名": "値"})",
         {{"Organization", "Caf\xC3\xA9 \"Z\""}, {"\xE5\x90\x8D", "\xE5\x80\xA4"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(VendorConfigurationReader::read(c.json), c.expected);
    }
    // This is the deepest text the reader accepts, and it must parse without throwing. The
    // maxDepth + 1 case in the next test must fail.
    EXPECT_NO_THROW(VendorConfigurationReader::read(nested(VendorConfigurationReader::maxDepth)));
}

TEST(VendorConfigurationReaderTests, RefusesTextsThatAreNotAWholeConfiguration) {
    struct Case {
        std::string json;
        std::string mentioned;  // a text the error names
    };
    // The cases cover a top level that is not an object, nulls where the reader refuses them, a
    // repeated key, integers just past each end of the int64 range, trailing or missing text,
    // invalid UTF-8, NaN and nesting beyond the limit.
    const std::vector<Case> cases = {
        {"", "not a vendor configuration"},
        {"[]", "array"},
        {R"(["BlockEverything"])", "array"},
        {R"("BlockEverything")", "single value"},
        {"true", "single value"},
        {"42", "single value"},
        {"null", "null"},
        {R"({"BlockedApps": null})", "BlockedApps"},
        {R"({"BlockedApps": ["com.example.a", null]})", "BlockedApps"},
        {R"({"BlockEverything": true, "BlockEverything": false})", "twice"},
        // Whole numbers outside the signed 64-bit range, up to 2^64 and beyond, on either side.
        {R"({"n": 9223372036854775808})", "the number 9223372036854775808 is outside the signed 64-bit range"},
        {R"({"n": 18446744073709551615})", "the number 18446744073709551615 is outside"},
        {R"({"n": 18446744073709551616})", "the number 18446744073709551616 is outside"},
        {R"({"n": [100000000000000000000000000000]})", "is outside the signed 64-bit range"},
        {R"({"n": -9223372036854775809})", "the number -9223372036854775809 is outside"},
        {R"({"n": -100000000000000000000000})", "is outside the signed 64-bit range"},
        {R"({"a": 1} {"b": 2})", "not a vendor configuration"},
        {R"({"a": 1)", "not a vendor configuration"},
        {R"({"a": 1,})", "not a vendor configuration"},
        {"{\"a\": \"\xFF\"}", "not a vendor configuration"},
        {"{\"a\": NaN}", "not a vendor configuration"},
        {nested(VendorConfigurationReader::maxDepth + 1), "nested"},
        {std::string(100000, '['), "array"},
    };
    // Each text must throw DecodingError with a message that contains the case's text. A normal
    // return is recorded by ADD_FAILURE, and any other exception type escapes the try and fails
    // the test.
    for (const Case& c : cases) {
        // Only the first 80 characters go into the trace, because one case is 100000 brackets
        // long.
        SCOPED_TRACE(c.json.substr(0, 80));
        try {
            VendorConfigurationReader::read(c.json);
            ADD_FAILURE() << "read";
        } catch (const DecodingError& error) {
            EXPECT_NE(std::string(error.what()).find(c.mentioned), std::string::npos) << error.what();
        }
    }
}

TEST(VendorConfigurationReaderTests, AFileBecomesThePolicyItDescribes) {
    // The expectations pin two conversions: the integer 1 under AllowPause reads as true, and
    // BlockedDomains come out lower-cased, so "Ads.Example" becomes "ads.example".
    const auto policy = OrganizationPolicy::fromVendorConfiguration(VendorConfigurationReader::read(R"({
        "Organization": "Example Ltd",
        "BlockedApps": ["com.example.fetcher"],
        "BlockedDomains": ["Ads.Example"],
        "AllowPause": 1,
        "AllowUserRules": false
    })"));
    ASSERT_TRUE(policy);
    EXPECT_EQ(policy->organization, "Example Ltd");
    EXPECT_EQ(policy->blockedApps, std::vector<std::string>{"com.example.fetcher"});
    EXPECT_EQ(policy->blockedDomains, std::vector<std::string>{"ads.example"});
    EXPECT_TRUE(policy->allowPause);
    EXPECT_FALSE(policy->allowUserRules);
}

}  // namespace
}  // namespace tovrin
