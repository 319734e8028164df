#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "TovrinCore/values/SipHasher.h"

namespace tovrin {

// An inclusive range of remote ports. The constructors keep lower <= upper; a range read from
// JSON is kept as written, so an inverted one may exist and then contains no port. No operation
// here relies on the order of the ends.
class PortRange {
  public:
    // The range from a port to itself.
    explicit PortRange(uint16_t port) : lower_(port), upper_(port) {}
    // None when upper < lower.
    static std::optional<PortRange> make(uint16_t lower, uint16_t upper);
    // "443" or "80-90", each number with an optional "+" and leading zeros, tabs and space
    // separators allowed around each number; none for anything else or when upper < lower.
    static std::optional<PortRange> fromText(std::string_view text);

    uint16_t lower() const { return lower_; }
    uint16_t upper() const { return upper_; }

    bool contains(uint16_t port) const { return lower_ <= port && port <= upper_; }
    // Equal ranges are subsets of each other.
    bool isSubset(const PortRange& other) const { return other.lower_ <= lower_ && upper_ <= other.upper_; }
    bool overlaps(const PortRange& other) const { return upper_ >= other.lower_ && other.upper_ >= lower_; }
    // None when the ranges share no port.
    std::optional<PortRange> intersection(const PortRange& other) const;

    // "443" for a single port, "80-90" otherwise.
    std::string text() const;

    // {"lower": L, "upper": U}; reading takes both as written, without comparing them.
    nlohmann::ordered_json toJSON() const;
    static PortRange fromJSON(const nlohmann::json& json);

    friend bool operator==(const PortRange&, const PortRange&) = default;
    friend void hashAppend(SipHasher& hasher, const PortRange& range) {
        hasher.addU64(range.lower_);
        hasher.addU64(range.upper_);
    }

  private:
    PortRange(uint16_t lower, uint16_t upper) : lower_(lower), upper_(upper) {}

    uint16_t lower_;
    uint16_t upper_;
};

}  // namespace tovrin
