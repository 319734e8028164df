/*
 * Tests PortRange: reading it from text, building it with make, port containment, comparing two
 * ranges, and its JSON form. Parsing text and calling make report a bad range as an empty
 * optional. fromJSON throws DecodingError on malformed input, but keeps an inverted range exactly
 * as read, and such a range contains no port.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "TovrinCore/rules/PortRange.h"
#include "TovrinCore/values/DecodingError.h"

namespace tovrin {
namespace {

using Range = std::optional<std::pair<int, int>>;

// Flattens a range to its two ends so that optional results compare directly and print readably
// when a check fails.
Range ends(const std::optional<PortRange>& range) {
    if (!range) return std::nullopt;
    return std::pair<int, int>(range->lower(), range->upper());
}

// Accepted forms are a single port, a dash range with spaces or Unicode spaces around the parts, a
// leading plus, and leading zeros. Rejected forms include a missing end, inverted ends, values
// above 65535, lists, hex, newlines, a space inside a number and non-ASCII digits.
TEST(PortRange, ReadsTextForms) {
    const struct {
        std::string text;
        Range expected;
    } cases[] = {
        {"443", {{443, 443}}},
        {"80-90", {{80, 90}}},
        {" 80 - 90 ", {{80, 90}}},
        {"\xC2\xA0"
         "80-90",
         {{80, 90}}},  // no-break space
        {"\t80\xE2\x80\x83-\xE3\x80\x80"
         "90",
         {{80, 90}}},  // tab, em space, ideographic space
        {"+22", {{22, 22}}},
        {"+1-+2", {{1, 2}}},
        {"007", {{7, 7}}},
        {"0000000000000000443", {{443, 443}}},
        {"0", {{0, 0}}},
        {"65535", {{65535, 65535}}},
        {"0-65535", {{0, 65535}}},
        {"80-80", {{80, 80}}},
        {"80-", std::nullopt},
        {"-80", std::nullopt},
        {"-", std::nullopt},
        {"1-2-3", std::nullopt},
        {"80--90", std::nullopt},
        {"90-80", std::nullopt},
        {"65536", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"80,443", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++1", std::nullopt},
        {"-1", std::nullopt},
        {"443\n", std::nullopt},
        {"\n443", std::nullopt},
        {"4 43", std::nullopt},
        {"\xD9\xA4\xD9\xA4\xD9\xA3", std::nullopt},  // Arabic-Indic digits are not ASCII digits
        {"0x50", std::nullopt},
        {"\xFF"
         "80",
         std::nullopt},
    };
    for (const auto& c : cases) {
        // The failure message quotes the input text, so the failing case can be found in the
        // table.
        EXPECT_EQ(ends(PortRange::fromText(c.text)), c.expected) << "text \"" << c.text << "\"";
    }
}

TEST(PortRange, TextRoundTrips) {
    EXPECT_EQ(PortRange::make(80, 90)->text(), "80-90");
    EXPECT_EQ(PortRange(443).text(), "443");
    EXPECT_EQ(PortRange::make(0, 65535)->text(), "0-65535");
    // Writing a range as text and reading it back gives an equal range, both for single ports and
    // for the full 0 to 65535 range.
    for (auto range : {*PortRange::make(80, 90), PortRange(443), PortRange(0), *PortRange::make(0, 65535)}) {
        EXPECT_EQ(PortRange::fromText(range.text()), range);
    }
}

TEST(PortRange, MakeRefusesInvertedEnds) {
    EXPECT_EQ(ends(PortRange::make(90, 80)), std::nullopt);
    // Equal ends are allowed: make(0, 0) is the single port 0.
    EXPECT_EQ(ends(PortRange::make(0, 0)), (Range{{0, 0}}));
}

TEST(PortRange, ContainsIncludesBothEnds) {
    const auto range = *PortRange::make(80, 90);
    EXPECT_FALSE(range.contains(79));
    EXPECT_TRUE(range.contains(80));
    EXPECT_TRUE(range.contains(90));
    EXPECT_FALSE(range.contains(91));
    EXPECT_TRUE(PortRange(0).contains(0));
    EXPECT_TRUE(PortRange(65535).contains(65535));
}

TEST(PortRange, ComparesRanges) {
    const struct {
        int aLower, aUpper, bLower, bUpper;
        bool aInB, overlaps;
        Range intersection;
    } cases[] = {
        {80, 90, 90, 100, false, true, {{90, 90}}},     {80, 89, 90, 100, false, false, std::nullopt},
        {80, 90, 80, 90, true, true, {{80, 90}}},       {85, 86, 80, 90, true, true, {{85, 86}}},
        {80, 90, 85, 86, false, true, {{85, 86}}},      {0, 65535, 443, 443, false, true, {{443, 443}}},
        {443, 443, 0, 65535, true, true, {{443, 443}}},
    };
    for (const auto& c : cases) {
        const auto a = *PortRange::make(c.aLower, c.aUpper);
        const auto b = *PortRange::make(c.bLower, c.bUpper);
        SCOPED_TRACE(a.text() + " vs " + b.text());
        // isSubset is checked in one direction only, because it is not symmetric. Overlap and
        // intersection are checked both ways. For example, 80-90 against 90-100 overlaps and
        // shares only port 90.
        EXPECT_EQ(a.isSubset(b), c.aInB);
        EXPECT_EQ(a.overlaps(b), c.overlaps);
        EXPECT_EQ(b.overlaps(a), c.overlaps);
        EXPECT_EQ(ends(a.intersection(b)), c.intersection);
        EXPECT_EQ(ends(b.intersection(a)), c.intersection);
    }
}

TEST(PortRange, JSONKeepsRangeAsWritten) {
    const auto range = *PortRange::make(80, 90);
    EXPECT_EQ(range.toJSON(), nlohmann::json::parse(R"({"lower":80,"upper":90})"));
    EXPECT_EQ(PortRange::fromJSON(range.toJSON()), range);

    // An inverted range read from a document stays as read and holds no port.
    const auto inverted = PortRange::fromJSON(nlohmann::json::parse(R"({"lower":90,"upper":80})"));
    EXPECT_EQ(inverted.lower(), 90);
    EXPECT_EQ(inverted.upper(), 80);
    // The counter is 32 bits wide because a 16-bit counter would wrap after 65535 and the loop
    // would never end.
    for (uint32_t port = 0; port <= 65535; ++port)
        ASSERT_FALSE(inverted.contains(static_cast<uint16_t>(port)));
    // Even the full range has no intersection with an inverted one.
    EXPECT_EQ(inverted.intersection(*PortRange::make(0, 65535)), std::nullopt);
    EXPECT_EQ(PortRange::make(0, 65535)->intersection(inverted), std::nullopt);
    EXPECT_EQ(inverted.toJSON(), nlohmann::json::parse(R"({"lower":90,"upper":80})"));
}

TEST(PortRange, JSONRejectsMalformedEnds) {
    // Missing ends, ends outside 0 to 65535, strings, fractions, null, and any value other than an
    // object must all throw.
    for (const char* text :
         {R"({"lower":80})", R"({"upper":80})", R"({"lower":-1,"upper":80})", R"({"lower":80,"upper":65536})",
          R"({"lower":"80","upper":90})", R"({"lower":80.5,"upper":90})", R"({"lower":null,"upper":90})",
          R"([80,90])", R"("80-90")"}) {
        EXPECT_THROW(PortRange::fromJSON(nlohmann::json::parse(text)), DecodingError) << text;
    }
    // A float with no fractional part is accepted as an integer, and unknown keys are ignored.
    EXPECT_EQ(PortRange::fromJSON(nlohmann::json::parse(R"({"lower":80.0,"upper":90,"x":1})")),
              PortRange::make(80, 90));
}

}  // namespace
}  // namespace tovrin
