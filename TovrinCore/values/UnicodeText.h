#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin {

// What typed text needs from Unicode, over UTF-8 held as bytes. Ill-formed sequences count as
// ordinary characters: they are never white space and never a line break. Breaking text into
// characters needs ICU's break iterator; when ICU cannot make one, std::bad_alloc is raised if it
// ran out of memory and std::runtime_error otherwise (ICU's data is missing), never a wrong cut.
struct UnicodeText {
    // White_Space characters (line breaks included) removed from both ends.
    static std::string_view trimmed(std::string_view text);
    // Space separators (Unicode class Zs) and tabs removed from both ends; line breaks stay, so
    // that a value with a line break in it does not read.
    static std::string_view trimmedSpaces(std::string_view text);
    // The first `count` user-perceived characters (extended grapheme clusters).
    static std::string_view prefix(std::string_view text, size_t count);
    // Equal without regard to case: full case folding, with canonically equivalent forms (a letter
    // with a combining accent and its precomposed form) equal as well.
    static bool equalIgnoringCase(std::string_view a, std::string_view b);

    // Whether the bytes are well-formed UTF-8: no surrogates, overlong forms, values past
    // U+10FFFF or cut sequences.
    static bool isWellFormed(std::string_view bytes);
    // The bytes as well-formed UTF-8: each ill-formed sequence (its longest start that could
    // have begun a character) replaced by U+FFFD.
    static std::string wellFormed(std::string_view bytes);

    // The non-empty pieces between separators, where a separator is one of `bytes` (ASCII), a
    // White_Space character when `atWhiteSpace`, and a line break (U+000A to U+000D, U+0085,
    // U+2028, U+2029) when `atLineBreaks`.
    static std::vector<std::string_view> split(std::string_view text, std::string_view bytes,
                                               bool atWhiteSpace, bool atLineBreaks);
};

}  // namespace tovrin
