/*
 * Checks TextOrder in two ways: a table of chosen pairs, each compared in both directions, and 600
 * random texts sorted here and by Python's unicodedata NFC normaliser, run as an outside process.
 * The tests expect well-formed UTF-8 to order by the bytes of its composed form, with no case
 * folding. They expect ill-formed texts to sort after every well-formed one and among themselves
 * by raw bytes. The Python test is skipped when python3 is not installed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TovrinCore/values/TextOrder.h"
#include "tests/support/ExternalTools.h"

namespace tovrin {
namespace {

using test::hasTool;
using test::runCommand;
using test::shellQuoted;
using test::TemporaryFile;

TEST(TextOrder, Cases) {
    const struct {
        const char* a;
        const char* b;
        // The order is weak because different bytes, such as a precomposed and a combining accent,
        // can be equivalent.
        std::weak_ordering order;
        const char* why;
    } cases[] = {
        {"apple:", "path:", std::weak_ordering::less, "ASCII by bytes"},
        {"path:", "team:", std::weak_ordering::less, "ASCII by bytes"},
        {"team:x", "unknown", std::weak_ordering::less, "ASCII by bytes"},
        {"Zebra", "apple", std::weak_ordering::less, "upper case before lower case: no case folding"},
        {"abc", "abcd", std::weak_ordering::less, "a prefix first"},
        {"", "a", std::weak_ordering::less, "the empty text first"},
        {"caf\xC3\xA9", "cafe\xCC\x81", std::weak_ordering::equivalent, "precomposed and combining accent"},
        {"e\xCC\x81", "f", std::weak_ordering::greater, "composed U+00E9 sorts after f"},
        {"\xE2\x84\xAB", "\xC3\x85", std::weak_ordering::equivalent, "the angstrom sign is the letter A with ring"},
        {"A\xCC\x8A", "\xC3\x85", std::weak_ordering::equivalent, "A and combining ring compose"},
        {"a\xCC\xA3\xCC\x81", "a\xCC\x81\xCC\xA3", std::weak_ordering::equivalent, "combining marks in canonical order"},
        {"\xE1\x84\x80\xE1\x85\xA1", "\xEA\xB0\x80", std::weak_ordering::equivalent, "Hangul jamo compose to a syllable"},
        {"\xEF\xBD\xA1", "\xF0\x9F\x98\x80", std::weak_ordering::less, "U+FF61 before U+1F600: scalars, not UTF-16 units"},
        {"\xF4\x8F\xBF\xBF", "\xFF", std::weak_ordering::less, "the last scalar before an ill-formed byte"},
        {"zzz", "\xC3", std::weak_ordering::less, "a cut sequence is ill-formed"},
        {"zzz", "\xED\xA0\x80", std::weak_ordering::less, "an encoded surrogate is ill-formed"},
        {"zzz", "\xC0\x80", std::weak_ordering::less, "an overlong form is ill-formed"},
        {"\xC0\x80", "\xED\xA0\x80", std::weak_ordering::less, "ill-formed texts by bytes"},
        {"e\xCC\x81\xFF", "\xC3\xA9\xFF", std::weak_ordering::less, "ill-formed texts are not composed"},
        {"\xFF", "\xFF", std::weak_ordering::equivalent, "equal bytes"},
    };
    // The reason is streamed into each failure message, so a failing case names itself.
    for (const auto& c : cases) {
        EXPECT_EQ(TextOrder::compare(c.a, c.b), c.order) << c.why;
        // Swapping the arguments must mirror the result: less becomes greater, greater becomes
        // less, and equivalent stays equivalent.
        const auto reversed = c.order == std::weak_ordering::less      ? std::weak_ordering::greater
                              : c.order == std::weak_ordering::greater ? std::weak_ordering::less
                                                                       : std::weak_ordering::equivalent;
        EXPECT_EQ(TextOrder::compare(c.b, c.a), reversed) << c.why;
    }
}

// Python's own decoder and normaliser are the reference: well-formed texts by their composed UTF-8
// bytes, then ill-formed ones by their bytes; sorted stably, like the texts here.
constexpr const char* orderByPython = R"PY(
import json, sys, unicodedata
texts = [bytes.fromhex(t) for t in json.load(open(sys.argv[1]))]
def key(i):
    try:
        return (0, unicodedata.normalize("NFC", texts[i].decode("utf-8")).encode("utf-8"))
    except UnicodeDecodeError:
        return (1, texts[i])
print(json.dumps(sorted(range(len(texts)), key=key)))
)PY";

TEST(TextOrder, SortsLikePythonsNormaliser) {
    if (!hasTool("python3")) GTEST_SKIP() << "python3 is not installed";
    // Pieces whose composed forms and byte orders differ: accents precomposed and combining,
    // singletons, Hangul, scripts past U+FFFF, and bytes that are no UTF-8.
    const std::vector<std::string> pieces = {
        "a", "e", "z", "A", ".", "-", "0", "\xC3\xA9", "e\xCC\x81", "\xCC\x81", "\xCC\xA3", "\xE2\x84\xAB",
        "\xC3\x85", "A\xCC\x8A", "\xE1\x84\x80", "\xE1\x85\xA1", "\xEA\xB0\x80", "\xCE\xA9", "\xE2\x84\xA6",
        "\xEF\xBD\xA1", "\xF0\x9F\x98\x80", "\xE2\x80\xA6", "\xFF", "\xC3", "\xED\xA0\x80", "\xC0\x80"};
    // A fixed seed gives the same texts on every run, so a failure can be reproduced.
    std::mt19937_64 random(17);
    std::vector<std::string> texts;
    for (int i = 0; i < 600; ++i) {
        std::string text;
        // Lengths run from 0 to 4 pieces, so empty texts and duplicates occur, and stable sorting
        // decides their order.
        const int length = static_cast<int>(random() % 5);
        for (int j = 0; j < length; ++j) text += pieces[random() % pieces.size()];
        texts.push_back(text);
    }

    // The texts go to Python as hex digits, because JSON strings carry Unicode text and many of
    // these texts are not well-formed UTF-8.
    nlohmann::json hex = nlohmann::json::array();
    for (const auto& text : texts) {
        std::string digits;
        for (const unsigned char c : text) {
            // The high nibble comes first, then the low one: byte 0xC3 becomes "c3".
            digits += "0123456789abcdef"[c >> 4];
            digits += "0123456789abcdef"[c & 15];
        }
        hex.push_back(digits);
    }
    TemporaryFile input(hex.dump());
    TemporaryFile script(orderByPython);
    // Both paths are shell-quoted, because temporary file paths may contain spaces.
    const auto result = runCommand("python3 " + shellQuoted(script.path()) + " " + shellQuoted(input.path()));
    ASSERT_EQ(result.status, 0) << result.output;
    // Python prints the indices of the texts in sorted order, not the texts themselves.
    const auto expected = nlohmann::json::parse(result.output).get<std::vector<size_t>>();

    std::vector<size_t> order(texts.size());
    std::iota(order.begin(), order.end(), 0);
    // Indices are sorted rather than texts, so the result compares directly with Python's list.
    // Stable sorting matches Python's sorted: two equivalent texts at indices 3 and 9 stay in the
    // order 3, 9.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return TextOrder::less(texts[a], texts[b]); });
    EXPECT_EQ(order, expected);
}

}  // namespace
}  // namespace tovrin
