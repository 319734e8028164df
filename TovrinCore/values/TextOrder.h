#pragma once

#include <compare>
#include <string_view>

namespace tovrin {

// The order in which lists show names to people: by the Unicode scalar values of the canonically
// composed (NFC) text, so that a letter typed precomposed and the same letter typed with a
// combining accent sort alike, and ASCII sorts by its bytes. UTF-8 bytes sort in scalar order, so
// composed texts are compared as bytes. A text that is not well-formed UTF-8 has no scalar values:
// it sorts after every well-formed text, and among such texts by its bytes.
struct TextOrder {
    // Equivalent exactly when both are well-formed with equal composed forms, or both ill-formed
    // with equal bytes.
    static std::weak_ordering compare(std::string_view a, std::string_view b);
    static bool less(std::string_view a, std::string_view b) { return compare(a, b) < 0; }
};

}  // namespace tovrin
