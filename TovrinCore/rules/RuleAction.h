#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace tovrin {

// The verdict word shared by rules, decisions and the compiled rule index.
enum class RuleAction : uint8_t { allow = 1, block = 2 };

struct RuleActions {
    static std::optional<RuleAction> fromRawValue(uint8_t raw);
    static RuleAction opposite(RuleAction action) {
        return action == RuleAction::allow ? RuleAction::block : RuleAction::allow;
    }
    static const char* word(RuleAction action) { return action == RuleAction::allow ? "allow" : "block"; }

    // Written as the word; read from the word, or from the numbers 1 and 2.
    static nlohmann::json toJSON(RuleAction action) { return word(action); }
    static RuleAction fromJSON(const nlohmann::json& json);
};

}  // namespace tovrin
