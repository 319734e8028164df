#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TovrinCore/policy/BlocklistCategory.h"

namespace tovrin {

// One domain blocklist the user can install: an entry of the built-in catalogue of public lists, or
// a custom list added by the user. Addresses are absolute HTTPS URLs kept as text.
struct BlocklistSource {
    std::string id;
    std::string name;
    BlocklistCategory category = BlocklistCategory::custom;
    std::optional<std::string> url;       // the list's text, one name per line
    std::optional<std::string> homepage;  // the page that describes the list
    int64_t approximateDomains = 0;       // for display only
    std::optional<std::string> project;
    std::optional<std::string> license;  // an SPDX identifier

    // The public lists, in the order they are shown; built once, never changed.
    static const std::vector<BlocklistSource>& catalog();
    // The catalogue entry with exactly this id (case-sensitive).
    static std::optional<BlocklistSource> source(std::string_view id);

    // "custom-" and a random 64-bit number in lower-case base 36.
    static std::string makeCustomID();
    // "custom-" followed by 1 to 16 of a-z and 0-9.
    static bool isCustomID(std::string_view id);
    // A catalogue id or a custom id. List file names are built only from such ids, which keeps
    // them inside the list directory.
    static bool isValidID(std::string_view id);

    // The source of a custom list; none unless customID has the custom form.
    static std::optional<BlocklistSource> fromCustomID(std::string customID, std::string name,
                                                       std::optional<std::string> url);

    friend bool operator==(const BlocklistSource&, const BlocklistSource&) = default;
};

}  // namespace tovrin
