/*
 * Converts between an IPAddress and the raw network bytes of an endpoint's host, writing the most
 * significant byte first.
 */
#include "TovrinPlatform/provider/NetworkEndpoint.h"

namespace tovrin {

NetworkEndpoint NetworkEndpoint::of(const IPAddress& address, uint16_t port) {
    if (address.isV4()) {
        const uint32_t value = address.v4Value();
        // Most significant byte first: 0xC0A80001 becomes {192, 168, 0, 1}.
        return NetworkEndpoint{IPv4{static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                                    static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)},
                               port};
    }
    IPv6 bytes;
    // Each half gives 8 bytes; i = 0 takes bits 63 to 56, the highest byte of that half.
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<uint8_t>(address.v6High() >> (56 - 8 * i));
        bytes[8 + i] = static_cast<uint8_t>(address.v6Low() >> (56 - 8 * i));
    }
    return NetworkEndpoint{bytes, port};
}

std::optional<IPAddress> NetworkEndpoint::address() const {
    if (const auto* v4 = std::get_if<IPv4>(&host)) return IPAddress::fromBytes(*v4);
    if (const auto* v6 = std::get_if<IPv6>(&host)) return IPAddress::fromBytes(*v6);
    // A name host has no address.
    return std::nullopt;
}

}  // namespace tovrin
