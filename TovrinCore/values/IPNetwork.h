#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "TovrinCore/values/IPAddress.h"

namespace tovrin {

// An address and a prefix length, with every bit after the prefix cleared: the destination
// range of a rule. Every way of making one goes through make(), so both invariants always hold.
class IPNetwork {
  public:
    // None when the prefix is above 32 (IPv4) or 128 (IPv6).
    static std::optional<IPNetwork> make(const IPAddress& address, uint8_t prefix);
    // "address" or "address/prefix", with space separators and tabs trimmed at both ends.
    static std::optional<IPNetwork> fromText(std::string_view text);

    const IPAddress& address() const { return address_; }
    uint8_t prefix() const { return prefix_; }

    bool contains(const IPAddress& address) const;
    bool isSubset(const IPNetwork& other) const;
    std::string description() const;

    // One string, the description; reading a string that is no network fails with
    // "not an IP network".
    nlohmann::ordered_json toJSON() const { return description(); }
    static IPNetwork fromJSON(const nlohmann::json& json);

    friend bool operator==(const IPNetwork&, const IPNetwork&) = default;
    friend void hashAppend(SipHasher& hasher, const IPNetwork& network) {
        hashAppend(hasher, network.address_);
        hasher.add(network.prefix_);
    }

  private:
    IPNetwork(IPAddress address, uint8_t prefix) : address_(address), prefix_(prefix) {}

    IPAddress address_;
    uint8_t prefix_;
};

}  // namespace tovrin
