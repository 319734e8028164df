#pragma once

#include <string_view>

namespace tovrin {

// The host under which the traffic history files traffic it could not keep apart by host (once
// its pending table is full): one character, U+2026 HORIZONTAL ELLIPSIS. It is no name and no
// address, so views never cut it down to a registrable domain.
struct OverflowHost {
    static constexpr std::string_view text = "\xE2\x80\xA6";
};

}  // namespace tovrin
