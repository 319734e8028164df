#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "TovrinCore/values/SipHasher.h"

namespace tovrin {

// A 128-bit universally unique identifier, such as the identity of a rule profile. Its text is the
// standard 36-character form: hexadecimal digits in groups of 8, 4, 4, 4 and 12 joined by "-",
// written in upper case and read in either case.
struct UUID {
    std::array<uint8_t, 16> bytes{};

    // A new random (version 4) identifier from RandomBytes.
    static UUID random();
    // The identifier a 36-character text names; none for anything else.
    static std::optional<UUID> fromText(std::string_view text);

    std::string text() const;

    // JSON: the text form; reading raises DecodingError for a string that is no identifier.
    nlohmann::ordered_json toJSON() const { return text(); }
    static UUID fromJSON(const nlohmann::json& json);

    friend bool operator==(const UUID&, const UUID&) = default;
    friend auto operator<=>(const UUID&, const UUID&) = default;
    friend void hashAppend(SipHasher& hasher, const UUID& uuid) {
        hasher.add(std::string_view(reinterpret_cast<const char*>(uuid.bytes.data()), uuid.bytes.size()));
    }
};

}  // namespace tovrin
