/*
 * Turns text and raw bytes into IPAddress values, writes them back as text and sorts them into
 * loopback and local-network ranges. Text with any colon goes to the IPv6 reader, which splits at
 * "::", reads the hex groups on each side and fills the gap with zero groups; other text goes to
 * the dotted IPv4 reader. IPv6 results pass through fromBytes, so an IPv4-mapped address comes out
 * as the IPv4 value.
 */
#include "TovrinCore/values/IPAddress.h"

#include <array>
#include <charconv>

#include <absl/container/inlined_vector.h>

namespace tovrin {

namespace {

// Splits at every separator, keeping empty parts.
template <size_t N>
absl::InlinedVector<std::string_view, N> split(std::string_view text, std::string_view separator) {
    // Empty text gives one empty part, and "::" split at "::" gives two empty parts, which is how
    // a leading or trailing "::" shows up to parseV6.
    absl::InlinedVector<std::string_view, N> parts;
    size_t start = 0;
    while (true) {
        const size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + separator.size();
    }
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A colon-separated list of 1-4 digit hexadecimal groups; an empty piece is an empty list.
bool readGroups(std::string_view piece, absl::InlinedVector<uint16_t, 8>& groups) {
    if (piece.empty()) return true;
    for (std::string_view part : split<8>(piece, ":")) {
        // An empty group refuses stray colons: ":::1" splits into "" and ":1", and ":1" has an
        // empty first group.
        if (part.empty() || part.size() > 4) return false;
        uint16_t value = 0;
        for (char c : part) {
            const int digit = hexDigit(c);
            if (digit < 0) return false;
            value = static_cast<uint16_t>(value * 16 + digit);
        }
        groups.push_back(value);
        // Stops at a ninth group rather than reading the rest of an overlong piece.
        if (groups.size() > 8) return false;
    }
    return true;
}

std::optional<IPAddress> parseV6(std::string_view text) {
    const auto pieces = split<4>(text, "::");
    // A second "::" gives a third piece: "1::2::3" is refused.
    if (pieces.size() > 2) return std::nullopt;
    absl::InlinedVector<uint16_t, 8> head, tail;
    if (!readGroups(pieces[0], head)) return std::nullopt;
    if (pieces.size() == 2 && !readGroups(pieces[1], tail)) return std::nullopt;
    const auto used = head.size() + tail.size();
    if (used > 8) return std::nullopt;
    const size_t missing = 8 - used;
    // With "::" at least one zero group must be filled in; without it there must be exactly eight
    // groups. For "1::2", used is 2, so missing is 6 and the bytes are 1, then six zero groups,
    // then 2.
    if (pieces.size() == 2 ? missing < 1 : missing != 0) return std::nullopt;

    std::array<uint8_t, 16> bytes{};
    size_t at = 0;
    auto put = [&](uint16_t group) {
        bytes[at++] = static_cast<uint8_t>(group >> 8);
        bytes[at++] = static_cast<uint8_t>(group & 0xff);
    };
    for (auto g : head) put(g);
    for (size_t i = 0; i < missing; ++i) put(0);
    for (auto g : tail) put(g);
    return IPAddress::fromBytes(bytes);
}

std::optional<IPAddress> parseV4(std::string_view text) {
    const auto parts = split<4>(text, ".");
    if (parts.size() != 4) return std::nullopt;
    uint32_t address = 0;
    for (std::string_view part : parts) {
        // Up to three digits with leading zeros are taken, so "010" reads as 10; "256" passes here
        // and is refused by the range check.
        if (part.empty() || part.size() > 3) return std::nullopt;
        unsigned value = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 255) return std::nullopt;
        address = (address << 8) | value;
    }
    return IPAddress::v4(address);
}

bool inV4(uint32_t address, uint32_t network, int prefix) {
    // Prefix 0 needs its own case because shifting a 32-bit value by 32 is undefined.
    const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
    return (address & mask) == network;
}

}  // namespace

std::optional<IPAddress> IPAddress::fromBytes(std::span<const uint8_t> bytes) {
    if (bytes.size() == 4) {
        return v4(uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3]);
    }
    if (bytes.size() != 16) return std::nullopt;
    uint64_t high = 0, low = 0;
    for (size_t i = 0; i < 8; ++i) high = high << 8 | bytes[i];
    for (size_t i = 8; i < 16; ++i) low = low << 8 | bytes[i];
    // Mapped form: the first 80 bits are zero and the next 16 are all ones, as in ::ffff:c000:201,
    // which becomes 192.0.2.1.
    if (high == 0 && (low >> 32) == 0xFFFF) return v4(static_cast<uint32_t>(low));
    return v6(high, low);
}

std::optional<IPAddress> IPAddress::fromText(std::string_view text) {
    if (text.find(':') != std::string_view::npos) return parseV6(text);
    return parseV4(text);
}

// Written digit by digit rather than through snprintf, whose reading of its format cost ten times
// as much: the flow path describes a flow's address at every callback that names its remote end.
std::string IPAddress::description() const {
    std::string text;
    text.reserve(isV4() ? 15 : 39);
    const auto put = [&](uint32_t value, int base) {
        // At most three decimal or four hex digits are ever written, so eight bytes are enough.
        char digits[8];
        text.append(digits, std::to_chars(digits, digits + sizeof digits, value, base).ptr);
    };
    if (isV4()) {
        const uint32_t a = v4Value();
        for (int shift = 24; shift >= 0; shift -= 8) {
            put((a >> shift) & 0xff, 10);
            if (shift != 0) text.push_back('.');
        }
    } else {
        for (int group = 0; group < 8; ++group) {
            const uint64_t half = group < 4 ? high_ : low_;
            // Groups 0 to 3 come from high_ and groups 4 to 7 from low_, each shifted right by 48,
            // 32, 16 and then 0.
            put(static_cast<uint32_t>(half >> (48 - 16 * (group % 4))) & 0xffff, 16);
            if (group != 7) text.push_back(':');
        }
    }
    return text;
}

bool IPAddress::isLoopback() const {
    if (isV4()) return (v4Value() >> 24) == 127;
    return high_ == 0 && low_ == 1;
}

bool IPAddress::isLocalNetwork() const {
    if (isV4()) {
        const uint32_t a = v4Value();
        return inV4(a, 0x0A000000, 8) || inV4(a, 0xAC100000, 12) || inV4(a, 0xC0A80000, 16) ||
               inV4(a, 0xA9FE0000, 16) || a >= 0xE0000000;
    }
    const uint16_t top = static_cast<uint16_t>(high_ >> 48);
    // fe80::/10, fc00::/7 and ff00::/8.
    return (top & 0xFFC0) == 0xFE80 || (top & 0xFE00) == 0xFC00 || (top & 0xFF00) == 0xFF00;
}

}  // namespace tovrin
