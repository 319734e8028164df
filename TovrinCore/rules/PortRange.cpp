/*
 * Parses, builds, intersects, prints and serialises inclusive port ranges. The text path and
 * `make` reject ranges whose ends are inverted, but JSON reading keeps both ends exactly as
 * written.
 */
#include "TovrinCore/rules/PortRange.h"

#include <algorithm>

#include "TovrinCore/values/JSONFields.h"
#include "TovrinCore/values/UnicodeText.h"

namespace tovrin {

namespace {

// An optional "+", then one or more ASCII digits, at most 65535.
std::optional<uint16_t> parsePort(std::string_view text) {
    // The sign is stripped before the emptiness check, so a lone "+" reads as nothing and gives
    // none.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(c - '0');
        // The check runs after every digit, so the value cannot grow past 655359. For example,
        // "65536" fails at its last digit, while "0000080" stays small and reads as 80.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<uint16_t>(value);
}

}  // namespace

std::optional<PortRange> PortRange::make(uint16_t lower, uint16_t upper) {
    // For example, make(90, 80) gives none, while make(80, 80) gives the single port 80.
    if (upper < lower) return std::nullopt;
    return PortRange(lower, upper);
}

std::optional<PortRange> PortRange::fromText(std::string_view text) {
    // One piece is a single port, two a range; a third piece (or an empty one) makes it unreadable.
    const auto hyphen = text.find('-');
    if (hyphen == std::string_view::npos) {
        auto port = parsePort(UnicodeText::trimmedSpaces(text));
        if (!port) return std::nullopt;
        return PortRange(*port);
    }
    const std::string_view rest = text.substr(hyphen + 1);
    // "80-90-100" fails here. A leading "-", as in "-5", leaves an empty lower piece, which
    // parsePort rejects.
    if (rest.find('-') != std::string_view::npos) return std::nullopt;
    auto lower = parsePort(UnicodeText::trimmedSpaces(text.substr(0, hyphen)));
    auto upper = parsePort(UnicodeText::trimmedSpaces(rest));
    if (!lower || !upper) return std::nullopt;
    return make(*lower, *upper);
}

std::optional<PortRange> PortRange::intersection(const PortRange& other) const {
    // For example, [80,90] with [85,100] gives make(85,90), which is 85-90. [80,90] with [95,100]
    // gives make(95,90), which is none.
    return make(std::max(lower_, other.lower_), std::min(upper_, other.upper_));
}

std::string PortRange::text() const {
    if (lower_ == upper_) return std::to_string(lower_);
    return std::to_string(lower_) + "-" + std::to_string(upper_);
}

nlohmann::ordered_json PortRange::toJSON() const {
    return nlohmann::ordered_json{{"lower", lower_}, {"upper", upper_}};
}

PortRange PortRange::fromJSON(const nlohmann::json& json) {
    JSONFields::object(json, "PortRange");
    const auto lower = JSONFields::requiredInteger<uint16_t>(json, "lower");
    const auto upper = JSONFields::requiredInteger<uint16_t>(json, "upper");
    return PortRange(lower, upper);
}

}  // namespace tovrin
