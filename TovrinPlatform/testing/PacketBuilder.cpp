/*
 * Assembles a packet from the inside out. tcp or udp writes the transport header and payload with
 * a zero checksum. frame then fills that checksum over a pseudo header, wraps the result in an
 * IPv4 or IPv6 header chosen by the addresses' family, and prefixes the builder's link header.
 * Example: udp over IPv4 on Ethernet with a 4-byte payload gives a 12-byte datagram, an IP total
 * length of 32 and a 46-byte frame.
 */
#include "TovrinPlatform/testing/PacketBuilder.h"

#include <stdexcept>
#include <string>

#include "TovrinPlatform/provider/FilterFlow.h"
#include "TovrinPlatform/provider/NetworkEndpoint.h"

namespace tovrin {

namespace {

// Overwrites two existing bytes, high byte first; at + 1 must lie inside the vector.
void put16(std::vector<uint8_t>& out, size_t at, uint16_t value) {
    out[at] = static_cast<uint8_t>(value >> 8);
    out[at + 1] = static_cast<uint8_t>(value);
}

void append16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

void append32(std::vector<uint8_t>& out, uint32_t value) {
    append16(out, static_cast<uint16_t>(value >> 16));
    append16(out, static_cast<uint16_t>(value));
}

// The raw 4 or 16 address bytes; a host that is neither makes std::get throw
// std::bad_variant_access.
std::span<const uint8_t> bytesOf(const NetworkEndpoint& endpoint) {
    if (const auto* v4 = std::get_if<NetworkEndpoint::IPv4>(&endpoint.host)) return *v4;
    return std::get<NetworkEndpoint::IPv6>(endpoint.host);
}

// The Internet checksum (RFC 1071) over the parts, summed as one run of bytes.
uint16_t checksum(std::initializer_list<std::span<const uint8_t>> parts) {
    uint32_t sum = 0;
    size_t index = 0;
    for (const auto part : parts) {
        // The byte index runs across parts, so after an odd-length part the next part's first byte
        // goes into the low half. Example: bytes 01 02 03 sum to 0x0102 + 0x0300 = 0x0402, giving
        // 0xFBFD.
        for (uint8_t byte : part) sum += (index++ % 2 == 0) ? uint32_t{byte} << 8 : byte;
    }
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

}  // namespace

PacketBuilder::Endpoint::Endpoint(std::string_view text, uint16_t port)
    : address(IPAddress::v4(0)), port(port) {
    const auto parsed = IPAddress::fromText(text);
    if (!parsed) throw std::invalid_argument("not an IP address: " + std::string(text));
    address = *parsed;
}

size_t PacketBuilder::linkHeaderLength() const {
    // Each length is the number of link bytes frame puts in front of the IP header for that layer.
    switch (link_) {
        case LinkLayer::ethernet:
            return 14;
        case LinkLayer::rawIP:
            return 0;
        case LinkLayer::loopback:
            return 4;
        case LinkLayer::linuxCooked:
            return 16;
        case LinkLayer::linuxCooked2:
            return 20;
    }
    return 0;
}

std::vector<uint8_t> PacketBuilder::tcp(const Endpoint& from, const Endpoint& to, uint32_t sequence,
                                        uint8_t flags, std::span<const uint8_t> payload,
                                        uint32_t acknowledgement) const {
    std::vector<uint8_t> segment;
    append16(segment, from.port);
    append16(segment, to.port);
    append32(segment, sequence);
    append32(segment, acknowledgement);
    // Data offset of 5 words gives a 20-byte header with no options, which puts the checksum at
    // the byte 16 that frame writes.
    segment.push_back(5 << 4);
    segment.push_back(flags);
    append16(segment, 65535);  // window
    append16(segment, 0);      // checksum, below
    append16(segment, 0);      // urgent pointer
    segment.insert(segment.end(), payload.begin(), payload.end());
    return frame(from, to, FilterFlow::tcp, std::move(segment));
}

std::vector<uint8_t> PacketBuilder::udp(const Endpoint& from, const Endpoint& to,
                                        std::span<const uint8_t> payload) const {
    std::vector<uint8_t> datagram;
    append16(datagram, from.port);
    append16(datagram, to.port);
    append16(datagram, static_cast<uint16_t>(8 + payload.size()));
    append16(datagram, 0);
    datagram.insert(datagram.end(), payload.begin(), payload.end());
    return frame(from, to, FilterFlow::udp, std::move(datagram));
}

std::vector<uint8_t> PacketBuilder::frame(const Endpoint& from, const Endpoint& to, uint8_t protocol,
                                          std::vector<uint8_t> transport) const {
    // Both ends must share one family, since a single IP header carries both addresses.
    if (from.address.isV4() != to.address.isV4()) throw std::invalid_argument("addresses of two families");
    const NetworkEndpoint source = NetworkEndpoint::of(from.address, from.port);
    const NetworkEndpoint destination = NetworkEndpoint::of(to.address, to.port);
    const bool v4 = from.address.isV4();

    // The transport checksum covers a pseudo header of the addresses, protocol and length.
    std::vector<uint8_t> pseudo(bytesOf(source).begin(), bytesOf(source).end());
    pseudo.insert(pseudo.end(), bytesOf(destination).begin(), bytesOf(destination).end());
    if (v4) {
        pseudo.push_back(0);
        pseudo.push_back(protocol);
        append16(pseudo, static_cast<uint16_t>(transport.size()));
    } else {
        append32(pseudo, static_cast<uint32_t>(transport.size()));
        // The IPv6 pseudo header ends with three zero bytes and the next-header value, which is
        // what append32 of the protocol writes.
        append32(pseudo, protocol);
    }
    const size_t checksumAt = protocol == FilterFlow::tcp ? 16 : 6;
    uint16_t sum = checksum({pseudo, transport});
    // In UDP a zero checksum means none was sent, so a computed zero goes out as its
    // ones'-complement equal, 0xFFFF.
    if (protocol == FilterFlow::udp && sum == 0) sum = 0xFFFF;
    put16(transport, checksumAt, sum);

    std::vector<uint8_t> ip;
    if (v4) {
        ip = {0x45, 0};
        append16(ip, static_cast<uint16_t>(20 + transport.size()));
        append16(ip, 1);       // identification
        append16(ip, 0x4000);  // don't fragment
        ip.push_back(64);
        ip.push_back(protocol);
        append16(ip, 0);
        ip.insert(ip.end(), bytesOf(source).begin(), bytesOf(source).end());
        ip.insert(ip.end(), bytesOf(destination).begin(), bytesOf(destination).end());
        // Covers only the 20 header bytes, summed while the field at offset 10 is still zero.
        put16(ip, 10, checksum({ip}));
    } else {
        append32(ip, 0x60000000);
        // The IPv6 payload length excludes the 40-byte fixed header, unlike the IPv4 total length
        // above.
        append16(ip, static_cast<uint16_t>(transport.size()));
        ip.push_back(protocol);
        ip.push_back(64);
        ip.insert(ip.end(), bytesOf(source).begin(), bytesOf(source).end());
        ip.insert(ip.end(), bytesOf(destination).begin(), bytesOf(destination).end());
    }
    ip.insert(ip.end(), transport.begin(), transport.end());

    const uint16_t etherType = v4 ? 0x0800 : 0x86DD;
    std::vector<uint8_t> link;
    switch (link_) {
        case LinkLayer::ethernet:
            // Twelve address bytes plus the EtherType make 14 bytes, as linkHeaderLength says.
            link = {0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01};
            append16(link, etherType);
            break;
        case LinkLayer::rawIP:
            break;
        case LinkLayer::loopback:
            link = {static_cast<uint8_t>(v4 ? 2 : 24), 0, 0, 0};  // the BSD family number, little-endian
            break;
        case LinkLayer::linuxCooked:
            // Fourteen bytes plus the EtherType make 16.
            link = {0, 4, 0, 1, 0, 6, 0x02, 0, 0, 0, 0, 0x01, 0, 0};  // sent by us, Ethernet, 6-byte address
            append16(link, etherType);
            break;
        case LinkLayer::linuxCooked2:
            // Here the EtherType comes first, followed by 18 bytes, for 20 in all.
            append16(link, etherType);
            link.insert(link.end(), {0, 0, 0, 0, 0, 1, 0, 1, 4, 6, 0x02, 0, 0, 0, 0, 0x01, 0, 0});
            break;
    }
    link.insert(link.end(), ip.begin(), ip.end());
    return link;
}

}  // namespace tovrin
