/*
 * Builds networks and answers questions about them, and every path, text and JSON included, ends
 * in make(), which clears the bits after the prefix. fromText splits at the slash and uses the
 * full address width when no prefix is given. contains() masks the candidate address and compares
 * it, isSubset() builds on contains(), and fromJSON turns a failed read into a data-corrupted
 * error.
 */
#include "TovrinCore/values/IPNetwork.h"

#include "TovrinCore/values/JSONFields.h"
#include "TovrinCore/values/UnicodeText.h"

namespace tovrin {

namespace {

uint64_t topBits64(uint64_t value, unsigned bits) {
    return bits == 0 ? 0 : value & (~uint64_t{0} << (64 - bits));
}

}  // namespace

std::optional<IPNetwork> IPNetwork::make(const IPAddress& address, uint8_t prefix) {
    if (address.isV4()) {
        if (prefix > 32) return std::nullopt;
        const uint32_t value = prefix == 0 ? 0 : address.v4Value() & (~uint32_t{0} << (32 - prefix));
        return IPNetwork(IPAddress::v4(value), prefix);
    }
    if (prefix > 128) return std::nullopt;
    if (prefix <= 64) return IPNetwork(IPAddress::v6(topBits64(address.v6High(), prefix), 0), prefix);
    return IPNetwork(IPAddress::v6(address.v6High(), topBits64(address.v6Low(), prefix - 64u)), prefix);
}

std::optional<IPNetwork> IPNetwork::fromText(std::string_view text) {
    text = UnicodeText::trimmedSpaces(text);
    const auto slash = text.find('/');
    const std::string_view addressText = text.substr(0, slash);
    auto address = IPAddress::fromText(addressText);
    if (!address) return std::nullopt;
    if (slash == std::string_view::npos) return make(*address, address->isV4() ? 32 : 128);

    const std::string_view prefixText = text.substr(slash + 1);
    if (prefixText.empty() || prefixText.find('/') != std::string_view::npos) return std::nullopt;
    unsigned prefix = 0;
    for (char c : prefixText) {
        if (c < '0' || c > '9') return std::nullopt;
        prefix = prefix * 10 + static_cast<unsigned>(c - '0');
        // The value stops at 255 so it cannot overflow; 33 to 255 still fits uint8_t, and make()
        // refuses what is too long for the address family.
        if (prefix > 255) return std::nullopt;
    }
    return make(*address, static_cast<uint8_t>(prefix));
}

bool IPNetwork::contains(const IPAddress& address) const {
    auto network = make(address, prefix_);
    return network && network->address_ == address_;
}

bool IPNetwork::isSubset(const IPNetwork& other) const {
    return prefix_ >= other.prefix_ && other.contains(address_);
}

std::string IPNetwork::description() const {
    return address_.description() + "/" + std::to_string(prefix_);
}

IPNetwork IPNetwork::fromJSON(const nlohmann::json& json) {
    auto network = fromText(JSONFields::string(json));
    if (!network) throw JSONFields::dataCorrupted("not an IP network");
    return *network;
}

}  // namespace tovrin
