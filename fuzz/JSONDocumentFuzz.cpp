// JSON documents come from control clients and files an administrator writes. The bounded reader
// must agree with the library's own reader on every text, except that it refuses a text nesting
// deeper than its limit, and only such a text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "TovrinCore/values/DecodingError.h"
#include "TovrinCore/values/JSONDocument.h"

namespace {

using json = nlohmann::json;

void check(bool condition) {
    if (!condition) std::abort();
}

// Arrays and objects inside one another, the outermost at 1.
int depth(const json& value) {
    int deepest = 0;
    if (value.is_structured()) {
        for (const json& element : value) {
            const int below = depth(element);
            if (below > deepest) deepest = below;
        }
        return deepest + 1;
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<json> bounded;
    try {
        bounded = tovrin::JSONDocument::parse(text);
    } catch (const tovrin::DecodingError&) {
    }
    // A fuzzer's input is a few kilobytes, so the library's unbounded reader can be the reference.
    const json reference = json::parse(text, nullptr, false);
    if (reference.is_discarded()) {
        check(!bounded);
    } else if (depth(reference) > tovrin::JSONDocument::maxDepth) {
        check(!bounded);
    } else {
        check(bounded && *bounded == reference);
    }
    return 0;
}
