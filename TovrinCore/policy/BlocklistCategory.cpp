/*
 * Maps each BlocklistCategory to its raw name and back, and decodes its JSON form. fromRawValue
 * searches allCases through rawValue, so the two directions cannot drift apart, and fromJSON reads
 * a JSON text and rejects any name without an exact match.
 */
#include "TovrinCore/policy/BlocklistCategory.h"

#include <string>

#include "TovrinCore/values/JSONFields.h"

namespace tovrin {

std::string_view BlocklistCategories::rawValue(BlocklistCategory category) {
    switch (category) {
        case BlocklistCategory::adsAndTrackers:
            return "adsAndTrackers";
        case BlocklistCategory::telemetry:
            return "telemetry";
        case BlocklistCategory::security:
            return "security";
        case BlocklistCategory::custom:
            return "custom";
    }
    // Reached only for a value outside the enumerators, such as one made by a cast; it falls back
    // to custom.
    return "custom";
}

std::optional<BlocklistCategory> BlocklistCategories::fromRawValue(std::string_view raw) {
    for (BlocklistCategory category : allCases) {
        if (rawValue(category) == raw) return category;
    }
    return std::nullopt;
}

BlocklistCategory BlocklistCategories::fromJSON(const nlohmann::json& json) {
    const std::string raw = JSONFields::string(json);
    if (auto category = fromRawValue(raw)) return *category;
    throw JSONFields::dataCorrupted("Cannot initialize BlocklistCategory from invalid String value " + raw);
}

}  // namespace tovrin
