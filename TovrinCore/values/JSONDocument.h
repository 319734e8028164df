#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tovrin {

// JSON text that came from outside the process, read into a value. The text is refused before
// anything is built for it when it nests arrays and objects deeper than any document of the
// filter does (the deepest, a profiles document, nests nine levels), so a short text cannot make
// the reader build millions of nested values; and it is refused as soon as it holds more values
// than maxValues, or as soon as what is built of it would take more than maxBytes, since a value
// built takes several times the memory of its text (an empty object, three bytes of text, takes
// some eighty) and the keys of an object, which are no values, take theirs as well: so neither the
// text's length nor its values alone bound it (JSONNestingLimit).
struct JSONDocument {
    // Arrays and objects inside one another, the outermost included.
    static constexpr int maxDepth = 64;
    // Values of every kind, arrays and objects included, and the bytes what is built of them and
    // of the keys takes: room for a rule set of over a hundred thousand rules, while what is built
    // stays within 192 MiB.
    static constexpr size_t maxValues = 1'000'000;
    static constexpr size_t maxBytes = size_t{192} << 20;

    // Raises DecodingError (dataCorrupted) when the text is not JSON, nests deeper than maxDepth,
    // holds more than maxValues values or would take more than maxBytes built.
    static nlohmann::json parse(std::string_view text);
};

}  // namespace tovrin
