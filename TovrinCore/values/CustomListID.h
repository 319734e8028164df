#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "TovrinCore/values/Base36.h"

namespace tovrin {

// The id of a custom blocklist: "custom-" and a 64-bit number in base 36. A list the user adds
// draws its number at random; a list the organization names by address takes a hash of it.
struct CustomListID {
    static constexpr std::string_view prefix = "custom-";

    static std::string from(uint64_t number) { return std::string(prefix) + Base36::text(number); }
};

}  // namespace tovrin
