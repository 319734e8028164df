#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "TovrinCore/policy/Decision.h"
#include "TovrinCore/values/SipHasher.h"

namespace tovrin {

// Why a flow was blocked, as the small number that traffic records, the traffic database and the
// companion app carry. The numbers are stored, so a case keeps its number for good; 0 is never a
// case and stands for "no cause" where a column needs a value.
enum class BlockCause : uint8_t {
    rule = 1,               // one of the user's rules
    blocklist = 2,          // an installed blocklist
    organization = 3,       // the organization's policy
    newApp = 4,             // the mode that blocks new apps
    everythingBlocked = 5,  // the mode that blocks everything
};

struct BlockCauses {
    static int rawValue(BlockCause cause) { return static_cast<int>(cause); }
    // 1 to 5 give their case; every other number none.
    static std::optional<BlockCause> fromRawValue(int64_t raw);

    // The cause a verdict records: none for an allow, and none for the reasons that never block
    // on their own (a protected app, the default).
    static std::optional<BlockCause> of(const Decision& decision);

    // The bare number; reading any other value than the numbers 1 to 5 raises DecodingError.
    static nlohmann::json toJSON(BlockCause cause) { return rawValue(cause); }
    static BlockCause fromJSON(const nlohmann::json& json);
};

inline void hashAppend(SipHasher& hasher, BlockCause cause) {
    hasher.add(static_cast<uint8_t>(cause));
}

}  // namespace tovrin
