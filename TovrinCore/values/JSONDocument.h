#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tovrin {

// JSON text that came from outside the process, read into a value. The text is refused before
// anything is built for it when it nests arrays and objects deeper than any document of the
// filter does (the deepest, a profiles document, nests nine levels), so a short text cannot make
// the reader build millions of nested values; and it is refused as soon as it holds more values
// than maxValues, since a value built takes several times the memory of its text (an empty
// object, three bytes of text, takes some eighty), so the text's length alone does not bound it.
struct JSONDocument {
    // Arrays and objects inside one another, the outermost included.
    static constexpr int maxDepth = 64;
    // Values of every kind, arrays and objects included: room for a rule set of over a hundred
    // thousand rules, while what is built stays within about a hundred megabytes.
    static constexpr size_t maxValues = 1'000'000;

    // Raises DecodingError (dataCorrupted) when the text is not JSON, nests deeper than maxDepth
    // or holds more than maxValues values.
    static nlohmann::json parse(std::string_view text);
};

}  // namespace tovrin
