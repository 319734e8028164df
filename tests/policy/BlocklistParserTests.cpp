/*
 * Checks BlocklistParser::domains, which turns the text of a blocklist into a list of names in
 * file order. A line may be a hosts entry, a bare name or an adblock-style rule. The tests fix
 * which forms yield a name and how case, wildcards, trailing dots, comments, line ends and a
 * leading byte order mark are handled. They also check that parsing stops once the requested
 * number of names is reached. Fixture files are read from the blocklists folder of the test data.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TovrinCore/policy/BlocklistParser.h"

namespace tovrin {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Names = std::vector<std::string>;

std::string readData(const std::string& name) {
    // Binary mode keeps CR bytes in the text, so the parser sees the fixture exactly as stored.
    std::ifstream file(std::string(TOVRIN_TEST_DATA_DIR) + "/blocklists/" + name, std::ios::binary);
    std::stringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

// The default limit is far above the size of any input here, so it never cuts a case short.
Names parse(std::string_view text, int64_t limit = 1'000'000) {
    return BlocklistParser::domains(text, limit);
}

struct LineCase {
    const char* line;
    std::vector<std::string> names;
};

TEST(BlocklistParser, LineForms) {
    const std::vector<LineCase> cases = {
        // hosts lines
        {"0.0.0.0 ads.example.com", {"ads.example.com"}},
        {"127.0.0.1 ads.example.com", {"ads.example.com"}},
        {":: ads.example.com", {"ads.example.com"}},
        {"::1 ads.example.com", {"ads.example.com"}},
        {"0.0.0.0 first.example.com second.example.com", {"first.example.com"}},
        {"255.255.255.255 broadcast.example.com", {}},
        {"10.0.0.1 ads.example.com", {}},
        {"fe80::1 ads.example.com", {}},
        {"0.0.0.0 0.0.0.0", {}},
        {"127.0.0.1 localhost", {}},
        {"127.0.0.1 localhost.localdomain", {}},
        // plain names
        {"tracker.example.net", {"tracker.example.net"}},
        {"Tracker.Example.NET.", {"tracker.example.net"}},
        {"*.wild.example.com", {"wild.example.com"}},
        {"localhost", {}},
        // A single label with a trailing dot is still a single label: listing it would block a
        // whole top-level domain.
        {"com.", {}},
        {"0.0.0.0 com.", {}},
        {"||com.^", {}},
        {"0.0.0.0", {}},
        {"127.0.0.1", {}},
        {"::1", {}},
        {"10.1.2.3", {"10.1.2.3"}},
        {"ads.example.com second-word", {}},
        {"xn--bcher-kva.example", {"xn--bcher-kva.example"}},
        {"b\xC3\xBC"
         "cher.example",
         {}},
        // comments
        {"ads.example.com # listed for ads", {"ads.example.com"}},
        {"0.0.0.0 ads.example.com #comment", {"ads.example.com"}},
        {"ads.example.com#glued", {}},
        {"# 0.0.0.0 ads.example.com", {}},
        {"#ads.example.com", {}},
        {"! ads.example.com", {}},
        {"!ads.example.com", {}},
        // adblock-style
        {"||ads.example.com^", {"ads.example.com"}},
        {"||*.ads.example.com^", {"ads.example.com"}},
        {"||ads.example.com^$third-party", {}},
        {"||ads.example.com", {}},
        {"||^", {}},
        {"||", {}},
        {"@@||ads.example.com^", {}},
        {"||0.0.0.0^", {}},
        // blanks
        {"  \t0.0.0.0 \t  ads.example.com\t ", {"ads.example.com"}},
        {"   ", {}},
    };
    for (const auto& c : cases) {
        // All cases share one assertion, so the message names the line that failed.
        EXPECT_EQ(parse(c.line), c.names) << "line: " << c.line;
    }
}

TEST(BlocklistParser, LineEndsAndBlankLines) {
    // CRLF, a lone CR and LF each end a line, and the empty lines between them yield nothing.
    EXPECT_EQ(parse("a.example\r\nb.example\rc.example\n\n\r\r\nd.example"),
              (Names{"a.example", "b.example", "c.example", "d.example"}));
    EXPECT_THAT(parse(""), IsEmpty());
    EXPECT_THAT(parse("\n\r\n"), IsEmpty());
}

TEST(BlocklistParser, LeadingByteOrderMarkIsNotPartOfTheFirstName) {
    // The byte order mark is dropped before the first line is read, whichever form that line
    // takes.
    EXPECT_EQ(parse("\xEF\xBB\xBF"
                    "first.example\r\nsecond.example\r\n"),
              (Names{"first.example", "second.example"}));
    EXPECT_EQ(parse("\xEF\xBB\xBF"
                    "0.0.0.0 first.example"),
              (Names{"first.example"}));
    // Only at the very start: elsewhere it is an ordinary (refused) byte sequence.
    EXPECT_EQ(parse("a.example\n\xEF\xBB\xBF"
                    "b.example"),
              (Names{"a.example"}));
}

TEST(BlocklistParser, KeepsOrderAndDuplicates) {
    // The parser neither sorts nor removes duplicates: a name listed twice comes back twice.
    EXPECT_EQ(parse("b.example\na.example\nb.example\n"), (Names{"b.example", "a.example", "b.example"}));
}

TEST(BlocklistParser, StopsAtLimit) {
    const std::string text = "skip\na.example\nb.example\nnot a line\nc.example\nd.example\n";
    // Lines that yield nothing do not count toward the limit: with 3, "skip" and "not a line" are
    // passed over and c.example is still reached.
    EXPECT_EQ(parse(text, 3), (Names{"a.example", "b.example", "c.example"}));
    EXPECT_EQ(parse(text, 1), (Names{"a.example"}));
    EXPECT_EQ(parse(text, 4).size(), 4u);
    EXPECT_EQ(parse(text, 100).size(), 4u);
    // A limit of zero or below gives an empty result.
    EXPECT_THAT(parse(text, 0), IsEmpty());
    EXPECT_THAT(parse(text, -5), IsEmpty());
}

TEST(BlocklistParser, HostsFile) {
    // The repeated ads.tracker-one.com in the fixture comes back twice.
    EXPECT_THAT(parse(readData("hosts.txt")),
                ElementsAre("ads.tracker-one.com", "metrics.tracker-two.net", "pixel.example.org",
                            "ads.tracker-one.com", "spaced.example.com"));
}

TEST(BlocklistParser, AdblockFile) {
    EXPECT_THAT(parse(readData("adblock.txt")),
                ElementsAre("ads.example.com", "doubleclick.example.net", "xn--bcher-kva.example"));
}

TEST(BlocklistParser, NamesAtTheLengthLimits) {
    // 63 bytes is the longest label DNS allows and 253 characters the longest name in text form;
    // one more of either is refused.
    const std::string label63(63, 'a');
    const std::string label64(64, 'a');
    EXPECT_EQ(parse(label63 + ".example"), (Names{label63 + ".example"}));
    EXPECT_THAT(parse(label64 + ".example"), IsEmpty());
    std::string name253;
    while (name253.size() < 240) name253 += label63.substr(0, 9) + ".";
    name253 += std::string(253 - name253.size() - 4, 'b') + ".com";
    ASSERT_EQ(name253.size(), 253u);
    EXPECT_EQ(parse(name253), (Names{name253}));
    // The extra "c" makes the first label 10 characters and the whole name 254.
    EXPECT_THAT(parse("c" + name253), IsEmpty());
}

}  // namespace
}  // namespace tovrin
