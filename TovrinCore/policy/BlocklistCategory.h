#pragma once

#include <array>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tovrin {

// What a domain blocklist blocks. The raw value, which is also the JSON form, is the case name.
enum class BlocklistCategory { adsAndTrackers, telemetry, security, custom };

struct BlocklistCategories {
    static constexpr std::array<BlocklistCategory, 4> allCases = {
        BlocklistCategory::adsAndTrackers, BlocklistCategory::telemetry, BlocklistCategory::security,
        BlocklistCategory::custom};

    static std::string_view rawValue(BlocklistCategory category);
    // Exact match of the raw value; anything else is none.
    static std::optional<BlocklistCategory> fromRawValue(std::string_view raw);

    static nlohmann::ordered_json toJSON(BlocklistCategory category) { return std::string(rawValue(category)); }
    // Throws DecodingError for a non-text value or an unknown raw value.
    static BlocklistCategory fromJSON(const nlohmann::json& json);
};

}  // namespace tovrin
