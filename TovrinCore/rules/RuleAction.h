#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "TovrinCore/values/SipHasher.h"

namespace tovrin {

// The verdict word shared by rules, decisions and the compiled rule index.
enum class RuleAction : uint8_t { allow = 1, block = 2 };

struct RuleActions {
    static uint8_t rawValue(RuleAction action) { return static_cast<uint8_t>(action); }
    // 1 gives allow, 2 block, any other number none.
    static std::optional<RuleAction> fromRawValue(uint8_t raw);
    static RuleAction opposite(RuleAction action) {
        return action == RuleAction::allow ? RuleAction::block : RuleAction::allow;
    }
    static const char* word(RuleAction action) { return action == RuleAction::allow ? "allow" : "block"; }

    // Written as the word; read from the word, or from the numbers 1 and 2.
    static nlohmann::ordered_json toJSON(RuleAction action) { return word(action); }
    static RuleAction fromJSON(const nlohmann::json& json);
};

inline void hashAppend(SipHasher& hasher, RuleAction action) {
    hasher.add(RuleActions::rawValue(action));
}

}  // namespace tovrin
