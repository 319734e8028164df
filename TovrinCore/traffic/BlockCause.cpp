/*
 * Converts between BlockCause and its stored number, and derives the cause that a policy decision
 * records.
 */
#include "TovrinCore/traffic/BlockCause.h"

#include "TovrinCore/values/JSONFields.h"

namespace tovrin {

std::optional<BlockCause> BlockCauses::fromRawValue(int64_t raw) {
    // The range matches the enum's cases 1 to 5, so 0, negatives and any larger number give none.
    if (raw < 1 || raw > 5) return std::nullopt;
    return static_cast<BlockCause>(raw);
}

std::optional<BlockCause> BlockCauses::of(const Decision& decision) {
    if (decision.action != RuleAction::block) return std::nullopt;
    using Kind = Decision::Reason::Kind;
    switch (decision.reason.kind) {
        case Kind::blocklist:
            return BlockCause::blocklist;
        case Kind::appDomainRule:
        case Kind::appRule:
        case Kind::domainRule:
            return BlockCause::rule;
        case Kind::organization:
            return BlockCause::organization;
        case Kind::newApp:
            return BlockCause::newApp;
        case Kind::everythingBlocked:
            return BlockCause::everythingBlocked;
        case Kind::protectedApp:
        case Kind::defaultAllow:
            return std::nullopt;
    }
    // Reached only when the kind holds a value outside the named cases.
    return std::nullopt;
}

BlockCause BlockCauses::fromJSON(const nlohmann::json& json) {
    const auto raw = JSONFields::integer<int64_t>(json);
    if (auto cause = fromRawValue(raw)) return *cause;
    // A number outside 1 to 5, such as 7, raises the data-corrupted error with that number in its
    // message.
    throw JSONFields::dataCorrupted("Cannot initialize BlockCause from invalid Int value " + std::to_string(raw));
}

}  // namespace tovrin
