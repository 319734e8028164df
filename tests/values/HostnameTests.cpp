/*
 * Checks Hostname's functions against tables and against a byte-by-byte reference. normalize
 * checks ASCII hostname syntax, folds case and drops one trailing dot, and domain also refuses an
 * all-digit top label. typed cuts a name out of text a user typed and converts non-ASCII labels to
 * their xn-- form. display turns such labels back when they decode to a valid label, and
 * isEqualOrSubdomain compares names at label boundaries. Each length rule is tested at its limit
 * and one byte past it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "TovrinCore/values/Hostname.h"
#include "tests/support/HostnameReference.h"

namespace tovrin {
namespace {

using namespace std::string_literals;

std::string labelOf(size_t length, char c = 'a') {
    return std::string(length, c);
}

// A name of exactly `length` bytes made of 63-byte labels.
std::string nameOf(size_t length) {
    // For example, nameOf(253) is three 63-byte labels and one of 61, joined by three dots:
    // 63+1+63+1+63+1+61 = 253.
    std::string name;
    while (name.size() < length) {
        if (!name.empty()) name.push_back('.');
        name += labelOf(std::min<size_t>(63, length - name.size()));
    }
    if (name.back() == '.') name.back() = 'b';  // never end on a separator
    return name;
}

TEST(Hostname, NormalizeTable) {
    // normalize takes letters, digits, hyphen and underscore at any position in a label. It
    // refuses spaces, colons, slashes, control bytes and every byte from 0x80 up. An empty label
    // is refused anywhere except as a single trailing dot, so a leading dot is refused too.
    const struct {
        std::string input;
        std::optional<std::string> result;
    } cases[] = {
        {"Example.COM.", "example.com"},
        {"example.com", "example.com"},
        {"example.com..", std::nullopt},
        {".example.com", std::nullopt},
        {"a..b", std::nullopt},
        {".", std::nullopt},
        {"", std::nullopt},
        {"..", std::nullopt},
        {"my_host-1.local", "my_host-1.local"},
        {"-a-.b", "-a-.b"},
        {"192.168.1.1", "192.168.1.1"},
        {"a b.com", std::nullopt},
        {"a:b", std::nullopt},
        {"a/b", std::nullopt},
        {"a\0b"s, std::nullopt},
        {"a\tb", std::nullopt},
        {"\xc3\xbc.de", std::nullopt},  // ü
        {"\x80", std::nullopt},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz"},
        {"@.com", std::nullopt},  // the byte before "A"
        {"[.com", std::nullopt},  // the byte after "Z"
        {"a`", std::nullopt},
        {"a{", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Hostname::normalize(c.input), c.result) << '"' << c.input << '"';
        // The byte-span overload must give the same result for each input, the embedded NUL
        // included.
        const std::vector<uint8_t> bytes(c.input.begin(), c.input.end());
        EXPECT_EQ(Hostname::normalize(std::span<const uint8_t>(bytes)), c.result) << '"' << c.input << '"';
    }
}

TEST(Hostname, NormalizeLengthLimits) {
    // A label may hold 63 bytes but not 64, at either end of the name; the trailing dot is dropped
    // and not counted.
    EXPECT_EQ(Hostname::normalize(labelOf(63) + ".com"), labelOf(63) + ".com");
    EXPECT_EQ(Hostname::normalize(labelOf(64) + ".com"), std::nullopt);
    EXPECT_EQ(Hostname::normalize("com." + labelOf(64)), std::nullopt);
    EXPECT_EQ(Hostname::normalize(labelOf(63) + "."), labelOf(63));

    // 253 bytes is the longest name, with or without a trailing dot. A second trailing dot makes
    // an empty label, and 254 bytes is too long either way.
    const std::string longest = nameOf(253);
    ASSERT_EQ(longest.size(), 253u);
    EXPECT_EQ(Hostname::normalize(longest), longest);
    EXPECT_EQ(Hostname::normalize(longest + "."), longest);
    EXPECT_EQ(Hostname::normalize(longest + ".."), std::nullopt);
    const std::string tooLong = nameOf(254);
    ASSERT_EQ(tooLong.size(), 254u);
    EXPECT_EQ(Hostname::normalize(tooLong), std::nullopt);
    EXPECT_EQ(Hostname::normalize(tooLong + "."), std::nullopt);
    // Mixed case is folded without changing the length rules.
    std::string upper = longest;
    for (char& c : upper) c = (c == 'a') ? 'A' : c;
    EXPECT_EQ(Hostname::normalize(upper), longest);
}

using test::normalizeByteByByte;

TEST(Hostname, NormalizeAgreesWithByteByByteReadingOnEveryShape) {
    std::mt19937 random(1);
    // Mostly letters, with dots often enough to make short and empty labels, and now and then a
    // byte that is refused, at every position relative to the sixteen-byte chunks.
    const std::string alphabet = "aZ0-_..bY9xyzqw";
    int accepted = 0;
    for (int round = 0; round < 20000; ++round) {
        const size_t length = random() % 300;
        std::string name;
        const bool longLabels = round % 3 == 0;
        for (size_t i = 0; i < length; ++i) {
            // Every third round builds runs of x with a dot every 40 to 79 bytes, so labels of 39
            // to 78 bytes fall on both sides of the 63-byte limit.
            if (longLabels) {
                name.push_back((i + 1) % (40 + round % 40) == 0 ? '.' : 'x');
            } else {
                name.push_back(alphabet[random() % alphabet.size()]);
            }
        }
        // Every seventh round overwrites one byte with a byte that normalize refuses.
        if (round % 7 == 0 && !name.empty()) name[random() % name.size()] = "\x80 @[`{~\0"[random() % 9];
        const auto expected = normalizeByteByByte(name);
        ASSERT_EQ(Hostname::normalize(name), expected) << '"' << name << '"';
        accepted += expected.has_value();
    }
    // More than 4000 accepted names out of 20000 keeps the comparison from passing on refusals
    // alone.
    EXPECT_GT(accepted, 4000);
}

TEST(Hostname, DomainRefusesAnAllDigitTopLabel) {
    const struct {
        const char* input;
        std::optional<std::string> result;
    } cases[] = {
        {"192.168.1.1", std::nullopt},
        {"host.123", std::nullopt},
        {"123", std::nullopt},
        {"host.123.", std::nullopt},
        {"1.2.3.4a", "1.2.3.4a"},
        {"123.com", "123.com"},
        {"localhost", "localhost"},
        {"Example.COM.", "example.com"},
        {"host.1-2", "host.1-2"},
        {"a..b", std::nullopt},
        {"", std::nullopt},
    };
    // domain refuses a name whose top label has only digits, with or without a trailing dot. One
    // letter or hyphen in the top label is enough to accept it, and so are digits lower down;
    // normalize's rules still apply first.
    for (const auto& c : cases) EXPECT_EQ(Hostname::domain(c.input), c.result) << c.input;
}

TEST(Hostname, TypedTable) {
    const struct {
        std::string input;
        std::optional<std::string> result;
    } cases[] = {
        {"  https://Example.com/path?query#fragment \n", "example.com"},
        {"ftp://Example.com", "example.com"},
        {"custom+scheme://a.example.org/x", "a.example.org"},
        {"example.com/", "example.com"},
        {"example.com?x", "example.com"},
        {"example.com#x", "example.com"},
        {"\xe2\x80\x83"
         "example.com\xc2\xa0",
         "example.com"},  // em space, no-break space
        {"example.com:443", std::nullopt},
        {"https://example.com:443/", std::nullopt},
        {"user@example.com", std::nullopt},
        {"exa mple.com", std::nullopt},
        {"https://", std::nullopt},
        {"   ", std::nullopt},
        {"/path", std::nullopt},
        {"10.0.0.1", std::nullopt},
        {"m\xc3\xbcnchen.de", "xn--mnchen-3ya.de"},
        {"M\xc3\x9c"
         "NCHEN.DE",
         "xn--mnchen-3ya.de"},
        {"https://M\xc3\xbcnchen.de/Stra\xc3\x9f"
         "e",
         "xn--mnchen-3ya.de"},
        {"fa\xc3\x9f.de", "xn--fa-hia.de"},  // non-transitional: the sharp s stays
        {"\xc3\xbc\xe3\x80\x82"
         "de",
         "xn--tda.de"},  // ideographic full stop separates labels
        {"\xc3\xbc.de:80", std::nullopt},
        {"\xc3\xbc..de", std::nullopt},
        {"\xff\xfe.de", std::nullopt},         // not UTF-8
        {"\xc3\xbc.de\xc3", std::nullopt},     // cut UTF-8 sequence
        {"\xc3\xbc.de\0.com"s, std::nullopt},  // an embedded NUL
    };
    // typed trims surrounding whitespace, Unicode spaces included, and cuts off a scheme (a custom
    // one with a plus as well) along with any path, query or fragment. A port or a user part
    // refuses the whole text, and an IPv4-like address is refused as by domain. Non-ASCII letters
    // are folded and converted to xn-- labels, while invalid or cut UTF-8 and a NUL are refused.
    for (const auto& c : cases) EXPECT_EQ(Hostname::typed(c.input), c.result) << c.input;
}

TEST(Hostname, TypedMeasuresTheLengthAfterCuttingAndBeforeConverting) {
    // The scheme and path do not count towards the limit.
    const std::string name = nameOf(200);
    // A 200-byte name behind a 5000-byte path is accepted, so the path is cut before the length is
    // measured.
    EXPECT_EQ(Hostname::typed("https://" + name + "/" + std::string(5000, 'p')), name);

    // Soft hyphens (U+00AD, two bytes each) vanish in the conversion, so only the limit on the
    // typed text refuses a long run of them: up to 1012 bytes read, one byte more does not.
    auto padded = [](std::string text, size_t bytes) {
        while (text.size() < bytes) text.insert(0, "\xc2\xad");
        return text;
    };
    const std::string fits = padded("\xc3\xbc.com", 1012);  // ü.com, 6 bytes
    const std::string over = padded("\xc3\xbc.de", 1013);   // ü.de, 5 bytes
    ASSERT_EQ(fits.size(), 1012u);
    ASSERT_EQ(over.size(), 1013u);
    EXPECT_EQ(Hostname::typed(fits), "xn--tda.com");
    // Dropping one soft hyphen leaves 1011 bytes, which is accepted, so the refusal at 1013 comes
    // from the length alone.
    EXPECT_EQ(Hostname::typed(over.substr(2)), "xn--tda.de");
    EXPECT_EQ(Hostname::typed(over), std::nullopt);
}

TEST(Hostname, Display) {
    EXPECT_EQ(Hostname::display("example.com"), "example.com");
    // A label whose prefix is in upper case is returned as it is.
    EXPECT_EQ(Hostname::display("XN--MNCHEN-3YA.DE"), "XN--MNCHEN-3YA.DE");
    EXPECT_EQ(Hostname::display("xn--mnchen-3ya.de"), "m\xc3\xbcnchen.de");
    EXPECT_EQ(Hostname::display("shop.xn--fa-hia.de"), "shop.fa\xc3\x9f.de");
    // Not decodable, or decoding to something that is no valid label: shown as it is.
    EXPECT_EQ(Hostname::display("xn--zzzz.de"), "xn--zzzz.de");
    EXPECT_EQ(Hostname::display("a.xn--.de"), "a.xn--.de");
    EXPECT_EQ(Hostname::display("xn--a-ecp.de"), "xn--a-ecp.de");  // would show "a" and a digit-dot sign
    // Names typed with non-ASCII letters come back unchanged after typed and then display.
    for (const std::string& name : {"m\xc3\xbcnchen.de"s, "\xc3\xbc.example.com"s}) {
        const auto ascii = Hostname::typed(name);
        ASSERT_TRUE(ascii) << name;
        EXPECT_EQ(Hostname::display(*ascii), name);
    }
}

TEST(Hostname, IsEqualOrSubdomainTable) {
    const struct {
        std::string host;
        std::string domain;
        bool result;
    } cases[] = {
        {"a.Example.com.", "example.com", true},
        {"example.com", "example.com", true},
        {"EXAMPLE.COM", "example.com", true},
        {"a.b.example.com", "Example.Com", true},
        {"badexample.com", "example.com", false},
        {"example.com", "example.com.", false},
        {"example.com.", "example.com.", false},
        {"example.com", "", false},
        {"", "", false},
        {"com", "example.com", false},
        {"example.org", "example.com", false},
        {".example.com", "example.com", true},
        {"x\xc3\xbc.de", "\xc3\xbc.de", false},
        {"x.\xc3\xbc.de", "\xc3\xbc.de", true},
    };
    // Matching ignores case and needs a label boundary, and the host may carry a leading or
    // trailing dot. A domain with a trailing dot, or an empty domain, matches nothing, not even
    // itself. The boundary rule holds for non-ASCII labels too: "x" joined directly onto one is no
    // subdomain.
    for (const auto& c : cases) {
        EXPECT_EQ(Hostname::isEqualOrSubdomain(c.host, c.domain), c.result) << c.host << " / " << c.domain;
    }
}

}  // namespace
}  // namespace tovrin
