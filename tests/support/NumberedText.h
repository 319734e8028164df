#pragma once

#include <string>
#include <string_view>

namespace tovrin::test {

// Text with a number in it, built by appending (concatenating a literal with a temporary trips a
// false -Wrestrict warning of GCC 12 at -O3).
inline std::string numbered(std::string_view before, int number, std::string_view after = "") {
    std::string text(before);
    text += std::to_string(number);
    text += after;
    return text;
}

}  // namespace tovrin::test
