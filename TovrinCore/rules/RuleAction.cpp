/*
 * Converts between RuleAction and its raw number and JSON forms. An unknown word or number throws
 * the data-corrupted error.
 */
#include "TovrinCore/rules/RuleAction.h"

#include "TovrinCore/values/JSONFields.h"

namespace tovrin {

std::optional<RuleAction> RuleActions::fromRawValue(uint8_t raw) {
    switch (raw) {
        case 1:
            return RuleAction::allow;
        case 2:
            return RuleAction::block;
        // The raw value 0 and every value from 3 to 255 read as no action.
        default:
            return std::nullopt;
    }
}

RuleAction RuleActions::fromJSON(const nlohmann::json& json) {
    if (json.is_string()) {
        const auto& word = json.get_ref<const std::string&>();
        if (word == "allow") return RuleAction::allow;
        if (word == "block") return RuleAction::block;
        // The comparison is exact, so "Allow" or " block" throws here.
        throw JSONFields::dataCorrupted("unknown action " + word);
    }
    // Not a string: an 8-bit number, whose own error stands when it is none.
    const auto raw = JSONFields::integer<uint8_t>(json);
    if (auto action = fromRawValue(raw)) return *action;
    throw JSONFields::dataCorrupted("unknown action");
}

}  // namespace tovrin
