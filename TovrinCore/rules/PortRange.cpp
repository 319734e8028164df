#include "TovrinCore/rules/PortRange.h"

#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "TovrinCore/values/JSONFields.h"

namespace tovrin {

namespace {

bool isTrimmed(UChar32 c) {
    return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR;
}

// Tabs and space separators at both ends; line breaks stay, so "443\n" does not read.
std::string_view trimSpaces(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t start = 0;
    while (start < length) {
        int32_t next = start;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        if (c < 0 || !isTrimmed(c)) break;
        start = next;
    }
    int32_t end = length;
    while (end > start) {
        int32_t previous = end;
        UChar32 c;
        U8_PREV(s, start, previous, c);
        if (c < 0 || !isTrimmed(c)) break;
        end = previous;
    }
    return text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

// An optional "+", then one or more ASCII digits, at most 65535.
std::optional<uint16_t> parsePort(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return static_cast<uint16_t>(value);
}

}  // namespace

std::optional<PortRange> PortRange::make(uint16_t lower, uint16_t upper) {
    if (upper < lower) return std::nullopt;
    return PortRange(lower, upper);
}

std::optional<PortRange> PortRange::fromText(std::string_view text) {
    // One piece is a single port, two a range; a third piece (or an empty one) makes it unreadable.
    const auto hyphen = text.find('-');
    if (hyphen == std::string_view::npos) {
        auto port = parsePort(trimSpaces(text));
        if (!port) return std::nullopt;
        return PortRange(*port);
    }
    const std::string_view rest = text.substr(hyphen + 1);
    if (rest.find('-') != std::string_view::npos) return std::nullopt;
    auto lower = parsePort(trimSpaces(text.substr(0, hyphen)));
    auto upper = parsePort(trimSpaces(rest));
    if (!lower || !upper) return std::nullopt;
    return make(*lower, *upper);
}

std::optional<PortRange> PortRange::intersection(const PortRange& other) const {
    return make(std::max(lower_, other.lower_), std::min(upper_, other.upper_));
}

std::string PortRange::text() const {
    if (lower_ == upper_) return std::to_string(lower_);
    return std::to_string(lower_) + "-" + std::to_string(upper_);
}

nlohmann::json PortRange::toJSON() const {
    return nlohmann::json{{"lower", lower_}, {"upper", upper_}};
}

PortRange PortRange::fromJSON(const nlohmann::json& json) {
    JSONFields::object(json, "PortRange");
    const auto lower = JSONFields::requiredInteger<uint16_t>(json, "lower");
    const auto upper = JSONFields::requiredInteger<uint16_t>(json, "upper");
    return PortRange(lower, upper);
}

}  // namespace tovrin
