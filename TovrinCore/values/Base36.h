#pragma once

#include <cstdint>
#include <string>

namespace tovrin {

// A 64-bit number in base 36, digits 0-9 then lower-case a-z, most significant first, no leading
// zeros: the form of the number in a custom list id.
struct Base36 {
    static std::string text(uint64_t value) {
        static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
        char buffer[16];
        size_t at = sizeof buffer;
        do {
            buffer[--at] = digits[value % 36];
            value /= 36;
        } while (value != 0);
        return std::string(buffer + at, sizeof buffer - at);
    }
};

}  // namespace tovrin
