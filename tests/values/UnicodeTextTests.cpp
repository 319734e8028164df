#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TovrinCore/values/UnicodeText.h"

namespace tovrin {
namespace {

// Each case also says whether the bytes were well-formed: exactly when nothing was replaced.
TEST(UnicodeTextTests, WellFormedReplacesEachMaximalIllFormedSubpart) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    for (const Case& c : std::vector<Case>{
             {"/usr/bin/env", "/usr/bin/env"},
             {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
             {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},  // a real U+FFFD stays one
             // The Unicode Standard's example of U+FFFD substitution (chapter 3, table 3-8).
             {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
              "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD\xEF\xBF\xBD" "d"},
             {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // an overlong "/"
             {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
             {"end\xE2\x82", "end\xEF\xBF\xBD"},                // cut short at the end
             {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
             {std::string("a\0b", 3), std::string("a\0b", 3)},
         }) {
        EXPECT_EQ(UnicodeText::wellFormed(c.bytes), c.text);
        EXPECT_EQ(UnicodeText::isWellFormed(c.bytes), c.bytes == c.text) << c.bytes;
    }
}

}  // namespace
}  // namespace tovrin
