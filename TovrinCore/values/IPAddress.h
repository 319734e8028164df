#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "TovrinCore/values/SipHasher.h"

namespace tovrin {

// An IPv4 or IPv6 address as a small inline value. An IPv4-mapped IPv6 address (::ffff:a.b.c.d)
// becomes the IPv4 value, so one host never has two different values.
class IPAddress {
  public:
    enum class Family : uint8_t { v4, v6 };

    static IPAddress v4(uint32_t address) { return IPAddress(Family::v4, 0, address); }
    static IPAddress v6(uint64_t high, uint64_t low) { return IPAddress(Family::v6, high, low); }

    // 4 bytes give IPv4; 16 bytes give IPv6 (or IPv4 when mapped); any other count gives none.
    static std::optional<IPAddress> fromBytes(std::span<const uint8_t> bytes);
    // Dotted IPv4 ("01.002.3.4" reads as 1.2.3.4) or colon-separated IPv6 with at most one "::".
    static std::optional<IPAddress> fromText(std::string_view text);

    Family family() const { return family_; }
    bool isV4() const { return family_ == Family::v4; }
    bool isV6() const { return family_ == Family::v6; }
    uint32_t v4Value() const { return static_cast<uint32_t>(low_); }
    uint64_t v6High() const { return high_; }
    uint64_t v6Low() const { return low_; }

    // IPv4 dotted decimal; IPv6 as eight lower-case hexadecimal groups, zero runs not shortened.
    std::string description() const;

    bool isLoopback() const;
    bool isLocalNetwork() const;

    friend bool operator==(const IPAddress&, const IPAddress&) = default;
    friend void hashAppend(SipHasher& hasher, const IPAddress& address) {
        hasher.add(static_cast<uint8_t>(address.family_));
        hasher.addU64(address.high_);
        hasher.addU64(address.low_);
    }
    template <class H>
    friend H AbslHashValue(H h, const IPAddress& address) {
        return H::combine(std::move(h), address.family_, address.high_, address.low_);
    }

  private:
    IPAddress(Family family, uint64_t high, uint64_t low) : family_(family), high_(high), low_(low) {}

    Family family_;
    uint64_t high_;  // IPv6: the first 8 bytes; IPv4: 0
    uint64_t low_;   // IPv6: the last 8 bytes; IPv4: the 32-bit address
};

}  // namespace tovrin
