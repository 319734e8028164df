/*
 * Checks PropertyListWriter's XML output. It compares the exact text of a small document and reads
 * a larger one back with external tools to confirm that every value survives. It also confirms
 * that the writer throws WriteError for text no XML reader accepts and for dates it cannot write.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TovrinCore/organization/PropertyListWriter.h"
#include "TovrinCore/values/InternetDateTime.h"
#include "tests/organization/PropertyListReadBack.h"

namespace tovrin {
namespace {

using json = nlohmann::json;
using Dictionary = PropertyListValue::Dictionary;
using Array = PropertyListValue::Array;

TEST(PropertyListWriter, WritesTheXMLPropertyListFrame) {
    const std::string document =
        PropertyListWriter::xml(Dictionary{{"A", 1}, {"B", Array{}}, {"C", Dictionary{}}});
    // Entries are indented with tabs, and an empty array or dictionary is written as a
    // self-closing element.
    EXPECT_EQ(document,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n"
              "<dict>\n"
              "\t<key>A</key>\n"
              "\t<integer>1</integer>\n"
              "\t<key>B</key>\n"
              "\t<array/>\n"
              "\t<key>C</key>\n"
              "\t<dict/>\n"
              "</dict>\n"
              "</plist>\n");
}

// Every kind of value, and texts that need escaping or that XML readers would otherwise change
// (a carriage return, alone or before a line feed, becomes a line feed unless written as a
// reference), read back by independent parsers.
TEST(PropertyListWriter, EveryKindAndAwkwardTextReadsBackUnchanged) {
    const std::vector<std::string> texts = {
        "",
        "plain",
        "a & b < c > d \"quoted\" 'single'",
        "]]> and <![CDATA[ and &amp; and &#13;",
        "tab\there, line\nfeed, carriage\rreturn, both\r\n, trailing \r",
        "  leading and trailing blanks  ",
        "\x7f delete, \xc2\x85 next line, \xc2\xa0 no-break space",
        "Gr\xc3\xbc\xc3\x9f"
        "e \xe2\x80\x93 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x9b\xa1\xef\xb8\x8f",
    };
    Array textArray;
    Dictionary keyed;
    // Each text is also used as a dictionary key, prefixed by "key ", so that keys go through the
    // same escaping as values, and each key's value is its index.
    for (size_t i = 0; i < texts.size(); ++i) {
        textArray.emplace_back(texts[i]);
        keyed.emplace("key " + texts[i], static_cast<int64_t>(i));
    }
    const Dictionary root{
        {"texts", textArray},
        {"keyed", keyed},
        {"integers", Array{int64_t{0}, int64_t{-1}, INT64_MAX, INT64_MIN}},
        {"reals", Array{0.5, -2.0, 1e300, 0.1, -1.5e-300}},
        {"booleans", Array{true, false}},
        {"dates", Array{PropertyListValue::DateValue{0}, PropertyListValue::DateValue{-978307200.75},
                        PropertyListValue::DateValue{252423993599.9}}},
        {"data", Array{PropertyListValue::Data{}, PropertyListValue::Data{0x00, 0xff, 0x10},
                       PropertyListValue::Data{'a', 'b', 'c', 'd'}}},
        {"nested", Array{Array{Array{}}, Dictionary{{"x", Dictionary{}}}}},
    };
    const auto readBack = test::readBack(PropertyListWriter::xml(root));
    // readBack returns nullopt only when a tool is missing, so the test is skipped rather than
    // failed.
    if (!readBack) GTEST_SKIP() << "xmllint or python3 is not installed";
    const json& read = *readBack;

    json expectedKeyed = json::object();
    for (size_t i = 0; i < texts.size(); ++i) expectedKeyed["key " + texts[i]] = i;
    EXPECT_EQ(read.at("texts"), json(texts));
    EXPECT_EQ(read.at("keyed"), expectedKeyed);
    // Both extremes of int64_t must come back exactly.
    EXPECT_EQ(read.at("integers"), json::parse("[0, -1, 9223372036854775807, -9223372036854775808]"));
    EXPECT_EQ(read.at("reals"), json::parse("[0.5, -2.0, 1e300, 0.1, -1.5e-300]"));
    EXPECT_EQ(read.at("booleans"), json::parse("[true, false]"));
    // Sub-seconds are dropped, rounding down.
    EXPECT_EQ(read.at("dates"),
              json::parse(R"(["2001-01-01T00:00:00Z", "1969-12-31T23:59:59Z", "9999-12-31T23:59:59Z"])"));
    // The read-back script writes data as hexadecimal, so empty data is "" and 'a' to 'd' are
    // 61626364.
    EXPECT_EQ(read.at("data"), json::parse(R"(["", "00ff10", "61626364"])"));
    EXPECT_EQ(read.at("nested"), json::parse(R"([[[]], {"x": {}}])"));
}

TEST(PropertyListWriter, RefusesTextThatNoXMLReaderWouldAccept) {
    const std::vector<std::string> refused = {
        std::string("nul \0 inside", 12),
        "start of heading \x01",
        "escape \x1b[0m",
        "unit separator \x1f",
        "cut short \xc3",
        "lone continuation \x80",
        "overlong slash \xc0\xaf",
        "surrogate \xed\xa0\x80",
        "beyond U+10FFFF \xf4\x90\x80\x80",
        "noncharacter U+FFFE \xef\xbf\xbe",
        "noncharacter U+FFFF \xef\xbf\xbf",
    };
    for (const auto& text : refused) {
        SCOPED_TRACE(text);
        // Each bad text must be refused at the top level, as a dictionary key and deep inside
        // nested containers.
        EXPECT_THROW(PropertyListWriter::xml(text), PropertyListWriter::WriteError);
        EXPECT_THROW(PropertyListWriter::xml(Dictionary{{text, 1}}), PropertyListWriter::WriteError);
        EXPECT_THROW(PropertyListWriter::xml(Array{"fine", Dictionary{{"k", Array{text}}}}),
                     PropertyListWriter::WriteError);
    }
}

TEST(PropertyListWriter, RefusesDatesBeyondFourDigitYears) {
    // One second past either writable bound, a huge value, infinity and NaN are all refused.
    for (Date date : {InternetDateTime::earliestWritable - 1, InternetDateTime::latestWritable + 1, 1e300,
                      std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        SCOPED_TRACE(date);
        EXPECT_THROW(PropertyListWriter::xml(PropertyListValue::DateValue{date}),
                     PropertyListWriter::WriteError);
    }
}

}  // namespace
}  // namespace tovrin
