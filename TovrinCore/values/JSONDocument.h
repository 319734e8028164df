#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace tovrin {

// JSON text that came from outside the process, read into a value. The text is refused before
// anything is built for it when it nests arrays and objects deeper than any document of the
// filter does (the deepest, a profiles document, nests nine levels), so a short text cannot make
// the reader build millions of nested values.
struct JSONDocument {
    // Arrays and objects inside one another, the outermost included.
    static constexpr int maxDepth = 64;

    // Raises DecodingError (dataCorrupted) when the text is not JSON or nests deeper than maxDepth.
    static nlohmann::json parse(std::string_view text);
};

}  // namespace tovrin
