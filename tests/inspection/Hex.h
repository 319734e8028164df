/*
 * Converts between hex text and bytes for tests, and loads hex files from the test data folder as
 * bytes. Whitespace inside hex text is skipped, and anything else that is not a hex digit throws
 * std::invalid_argument.
 */
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin::test {

// The bytes of a hex text; white space is skipped.
inline std::vector<uint8_t> fromHex(std::string_view text) {
    // Returns the digit's value from 0 to 15, or -1 for any character that is not a hex digit.
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<uint8_t> bytes;
    // Holds a pending high nibble, or -1 when none is waiting, so a pair may be split by
    // whitespace; for example, "4 1" gives 0x41.
    int high = -1;
    for (char c : text) {
        const int value = nibble(c);
        if (value < 0) {
            if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
            throw std::invalid_argument("not hex");
        }
        if (high < 0) {
            high = value;
        } else {
            bytes.push_back(static_cast<uint8_t>(high << 4 | value));
            high = -1;
        }
    }
    // A dangling nibble means the text had an odd number of digits.
    if (high >= 0) throw std::invalid_argument("odd hex");
    return bytes;
}

// Writes two lower-case digits per element, for example 0xa5 as "a5", for any range whose elements
// convert to uint8_t.
template <class Bytes>
std::string toHex(const Bytes& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// A hex file of the test data folder, as bytes.
inline std::vector<uint8_t> hexFile(const std::string& name) {
    // TOVRIN_TEST_DATA_DIR has to be defined when building, or this does not compile.
    std::ifstream in(std::string(TOVRIN_TEST_DATA_DIR) + "/" + name);
    if (!in) throw std::runtime_error("missing test data " + name);
    return fromHex(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

}  // namespace tovrin::test
