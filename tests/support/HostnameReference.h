#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovrin::test {

// The byte-by-byte reading of a host name, kept plain so that the fast normalisation can be
// checked against it (in tests and under the fuzzer) on names of every length and shape.
inline std::optional<std::string> normalizeByteByByte(std::string_view input) {
    std::string out;
    size_t label = 0;
    for (char byte : input) {
        if (out.size() > 253) return std::nullopt;
        const auto c = static_cast<unsigned char>(byte);
        if (c == '.') {
            if (label == 0) return std::nullopt;
            out.push_back('.');
            label = 0;
            continue;
        }
        if (c >= 'A' && c <= 'Z') {
            out.push_back(static_cast<char>(c + 32));
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
            out.push_back(static_cast<char>(c));
        } else {
            return std::nullopt;
        }
        if (label == 63) return std::nullopt;
        ++label;
    }
    if (out.empty()) return std::nullopt;
    if (out.back() == '.') out.pop_back();
    if (out.size() > 253) return std::nullopt;
    return out;
}

}  // namespace tovrin::test
