#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "TovrinCore/values/IPAddress.h"
#include "TovrinPlatform/packets/LinkLayer.h"

namespace tovrin {

// Builds whole captured packets for tests, benchmarks and fuzz seeds: the link header, an IPv4 or
// IPv6 header (by the addresses' family) and a TCP or UDP header with correct lengths and
// checksums around a payload.
class PacketBuilder {
  public:
    struct Endpoint {
        // An IPv4 or IPv6 address text; anything else throws std::invalid_argument.
        Endpoint(std::string_view address, uint16_t port);
        IPAddress address;
        uint16_t port;
    };

    explicit PacketBuilder(LinkLayer link = LinkLayer::ethernet) : link_(link) {}

    LinkLayer link() const { return link_; }
    // Bytes in front of the IP header.
    size_t linkHeaderLength() const;

    std::vector<uint8_t> tcp(const Endpoint& from, const Endpoint& to, uint32_t sequence, uint8_t flags,
                             std::span<const uint8_t> payload = {}, uint32_t acknowledgement = 0) const;
    std::vector<uint8_t> udp(const Endpoint& from, const Endpoint& to,
                             std::span<const uint8_t> payload) const;

  private:
    std::vector<uint8_t> frame(const Endpoint& from, const Endpoint& to, uint8_t protocol,
                               std::vector<uint8_t> transport) const;

    LinkLayer link_;
};

}  // namespace tovrin
