/*
 * Decodes one captured packet in three stages: readLink strips the link framing and yields the IP
 * bytes plus an EtherType when the framing names one, readIP picks IPv4 or IPv6 and walks to the
 * transport header, and readTCP or readUDP fills a TransportSegment. Each stage hands on a Span
 * that pairs the captured bytes with the count the wire carried beyond them. A length field can
 * then be judged against the wire size (malformed when it overruns) apart from the captured size
 * (truncated when the capture cut the header). The first stage that fails returns its Skip, and
 * decode passes it on unchanged.
 */
#include "TovrinPlatform/packets/PacketDecoder.h"

#include <algorithm>
#include <optional>

#include "TovrinPlatform/provider/FilterFlow.h"

namespace tovrin {

namespace {

using Skip = PacketDecoder::Skip;
using Bytes = std::span<const uint8_t>;

constexpr uint16_t ipv4Type = 0x0800;
constexpr uint16_t ipv6Type = 0x86DD;

uint16_t read16(const uint8_t* bytes) {
    return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}
uint32_t read32(const uint8_t* bytes) {
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | uint32_t{bytes[3]};
}

// An IP packet's bytes: those captured, and how many more the wire carried after them.
struct Span {
    Bytes captured;
    // Bytes the wire carried after the captured ones; zero when the capture kept the whole packet.
    size_t missing = 0;
    size_t wireSize() const { return captured.size() + missing; }
};

// The packet's transport part once the IP header is read.
struct Transport {
    IPAddress source;
    IPAddress destination;
    uint8_t protocol;
    Span bytes;
};

using Step = std::variant<Transport, Skip>;

// The part of a span from `offset` on, cut to `wireLength` bytes on the wire.
Span slice(const Span& whole, size_t offset, size_t wireLength) {
    // Example: 50 bytes captured and 30 missing (80 on the wire), offset 20 and wireLength 60 give
    // min(50, 80) = 50, so 30 bytes are captured and 60 - 30 = 30 are missing. When offset is at
    // or past the captured end, the bytes are empty and all of wireLength counts as missing.
    const size_t captured = std::min(whole.captured.size(), offset + wireLength);
    const Bytes bytes = offset < captured ? whole.captured.subspan(offset, captured - offset) : Bytes{};
    return Span{bytes, wireLength - bytes.size()};
}

Step readIPv4(const Span& ip) {
    // With fewer than 20 captured bytes, a wire that also had fewer cannot hold the header
    // (malformed); otherwise the capture cut it (truncated).
    if (ip.captured.size() < 20) return ip.wireSize() < 20 ? Skip::malformed : Skip::truncated;
    const uint8_t* header = ip.captured.data();
    if (header[0] >> 4 != 4) return Skip::malformed;
    // The header length nibble counts 32-bit words, so a first byte of 0x45 gives 5 * 4 = 20.
    const size_t headerLength = static_cast<size_t>(header[0] & 0x0F) * 4;
    if (headerLength < 20) return Skip::malformed;
    if (headerLength > ip.captured.size()) return Skip::truncated;
    size_t total = read16(header + 2);
    // Captured on the sending host before segmentation offload, a packet may carry 0 here.
    if (total == 0) total = ip.wireSize();
    // The total length must cover the header and fit in what the wire carried; bytes past it, such
    // as link padding, are left out by the slice below.
    if (total < headerLength || total > ip.wireSize()) return Skip::malformed;
    const uint16_t fragment = read16(header + 6);
    // 0x2000 is the more-fragments flag and 0x1FFF the fragment offset; either one set marks a
    // piece of a larger packet.
    if ((fragment & 0x2000) != 0 || (fragment & 0x1FFF) != 0) return Skip::fragment;
    // Bytes 12 to 19 are captured, because the header length (at least 20) was checked against the
    // captured size.
    const auto source = IPAddress::fromBytes(ip.captured.subspan(12, 4));
    const auto destination = IPAddress::fromBytes(ip.captured.subspan(16, 4));
    return Transport{*source, *destination, header[9], slice(ip, headerLength, total - headerLength)};
}

Step readIPv6(const Span& ip) {
    if (ip.captured.size() < 40) return ip.wireSize() < 40 ? Skip::malformed : Skip::truncated;
    const uint8_t* header = ip.captured.data();
    if (header[0] >> 4 != 6) return Skip::malformed;
    size_t payload = read16(header + 4);
    // A payload length of 0 takes every byte the wire carried after the fixed header.
    if (payload == 0) payload = ip.wireSize() - 40;  // a jumbogram, or segmentation offload
    const size_t total = 40 + payload;
    if (total > ip.wireSize()) return Skip::malformed;
    const auto source = IPAddress::fromBytes(ip.captured.subspan(8, 16));
    const auto destination = IPAddress::fromBytes(ip.captured.subspan(24, 16));
    // The next-header field at byte 6 names the first extension or the transport protocol; the
    // loop walks extensions until it names neither.
    uint8_t next = header[6];
    size_t offset = 40;
    for (;;) {
        constexpr uint8_t hopByHop = 0, routing = 43, fragmentHeader = 44, authentication = 51,
                          destinationOptions = 60;
        if (next != hopByHop && next != routing && next != fragmentHeader && next != authentication &&
            next != destinationOptions) {
            break;
        }
        // Every extension header is at least 8 bytes: past the packet's total it is malformed,
        // past the capture it is truncated.
        if (offset + 8 > total) return Skip::malformed;
        if (offset + 8 > ip.captured.size()) return Skip::truncated;
        const uint8_t* extension = header + offset;
        size_t length = 0;
        if (next == fragmentHeader) {
            // Only an atomic fragment (offset 0, no more fragments) holds a whole packet.
            if ((read16(extension + 2) & 0xFFF9) != 0) return Skip::fragment;
            length = 8;
        } else if (next == authentication) {
            // The authentication header counts 4-byte units less 2, so a length field of 4 gives
            // 24 bytes.
            length = (size_t{extension[1]} + 2) * 4;
        } else {
            // The other extensions count 8-byte units less 1, so a length field of 0 gives 8 bytes
            // and 1 gives 16.
            length = (size_t{extension[1]} + 1) * 8;
        }
        next = extension[0];
        offset += length;
        if (offset > total) return Skip::malformed;
    }
    // The last next-header value is the transport protocol, and its bytes run from the end of the
    // extensions to the packet's total.
    return Transport{*source, *destination, next, slice(ip, offset, total - offset)};
}

Step readIP(const Span& ip, std::optional<uint16_t> etherType) {
    // Nothing captured: truncated when the wire had bytes here, malformed when it had none.
    if (ip.captured.empty()) return ip.missing > 0 ? Skip::truncated : Skip::malformed;
    const int version = ip.captured[0] >> 4;
    // A named EtherType decides between the readers; each reader still checks the version nibble.
    if (etherType) {
        if (*etherType == ipv4Type) return readIPv4(ip);
        if (*etherType == ipv6Type) return readIPv6(ip);
        return Skip::notIP;
    }
    if (version == 4) return readIPv4(ip);
    if (version == 6) return readIPv6(ip);
    return Skip::notIP;
}

// The IP packet after the link header, and its EtherType when the link layer names one.
std::variant<std::pair<Span, std::optional<uint16_t>>, Skip> readLink(LinkLayer link,
                                                                      const CapturedPacket& packet) {
    const Bytes frame = packet.bytes;
    // Captured bytes beyond the original length count as zero missing, not as a negative count.
    const size_t missing = packet.originalLength > frame.size() ? packet.originalLength - frame.size() : 0;
    // Each case checks the frame size before calling this, so the offset never passes the captured
    // end.
    auto after = [&](size_t offset) { return Span{frame.subspan(offset), missing}; };
    switch (link) {
        case LinkLayer::ethernet: {
            if (frame.size() < 14) return Skip::truncated;
            // The EtherType follows the two 6-byte MAC addresses.
            size_t offset = 12;
            uint16_t type = read16(frame.data() + offset);
            // 802.1Q and 802.1ad tags, stacked in any number.
            while (type == 0x8100 || type == 0x88A8 || type == 0x9100) {
                // Each tag adds 4 bytes: one 0x8100 tag moves the type to offset 16 and the IP
                // header to 18.
                offset += 4;
                if (frame.size() < offset + 2) return Skip::truncated;
                type = read16(frame.data() + offset);
            }
            return std::pair{after(offset + 2), std::optional<uint16_t>(type)};
        }
        case LinkLayer::rawIP:
            return std::pair{after(0), std::optional<uint16_t>()};
        case LinkLayer::loopback:
            if (frame.size() < 4) return Skip::truncated;
            // The 4-byte family is skipped unread; the IP version nibble decides instead.
            return std::pair{after(4), std::optional<uint16_t>()};
        case LinkLayer::linuxCooked:
            if (frame.size() < 16) return Skip::truncated;
            // The version 1 header keeps the protocol type in its last two bytes, 14 and 15.
            return std::pair{after(16), std::optional<uint16_t>(read16(frame.data() + 14))};
        case LinkLayer::linuxCooked2:
            if (frame.size() < 20) return Skip::truncated;
            // The version 2 header keeps the protocol type in its first two bytes.
            return std::pair{after(20), std::optional<uint16_t>(read16(frame.data()))};
    }
    // Reached only for a link value outside the enumeration.
    return Skip::notIP;
}

// A segment of the transport's ends and ports, as the TCP and UDP headers both begin.
TransportSegment segmentOf(const Transport& transport, uint8_t protocol) {
    // Reads the two ports from the first 4 bytes; both callers check that at least 8 bytes are
    // captured.
    const uint8_t* header = transport.bytes.captured.data();
    TransportSegment segment;
    segment.source = transport.source;
    segment.destination = transport.destination;
    segment.sourcePort = read16(header);
    segment.destinationPort = read16(header + 2);
    segment.protocol = protocol;
    return segment;
}

PacketDecoder::Result readTCP(const Transport& transport) {
    const Span& bytes = transport.bytes;
    if (bytes.wireSize() < 20) return Skip::malformed;
    if (bytes.captured.size() < 20) return Skip::truncated;
    const uint8_t* header = bytes.captured.data();
    // The data offset is the high nibble of byte 12, in 32-bit words, so options are skipped with
    // it.
    const size_t headerLength = static_cast<size_t>(header[12] >> 4) * 4;
    if (headerLength < 20 || headerLength > bytes.wireSize()) return Skip::malformed;
    if (headerLength > bytes.captured.size()) return Skip::truncated;
    TransportSegment segment = segmentOf(transport, FilterFlow::tcp);
    segment.sequence = read32(header + 4);
    segment.flags = header[13];
    segment.payload = bytes.captured.subspan(headerLength);
    // Counts the payload on the wire, including bytes the capture cut, so it may exceed
    // payload.size().
    segment.payloadLength = static_cast<uint32_t>(bytes.wireSize() - headerLength);
    return segment;
}

PacketDecoder::Result readUDP(const Transport& transport) {
    const Span& bytes = transport.bytes;
    if (bytes.wireSize() < 8) return Skip::malformed;
    if (bytes.captured.size() < 8) return Skip::truncated;
    const uint8_t* header = bytes.captured.data();
    // A UDP length of 100 with 60 bytes captured gives a 52-byte payload span and a payloadLength
    // of 92; bytes past the length are left out.
    size_t length = read16(header + 4);
    if (length == 0) length = bytes.wireSize();  // an IPv6 jumbogram's datagram
    if (length < 8 || length > bytes.wireSize()) return Skip::malformed;
    TransportSegment segment = segmentOf(transport, FilterFlow::udp);
    segment.payload = bytes.captured.subspan(8, std::min(bytes.captured.size(), length) - 8);
    segment.payloadLength = static_cast<uint32_t>(length - 8);
    return segment;
}

}  // namespace

PacketDecoder::Result PacketDecoder::decode(LinkLayer link, const CapturedPacket& packet) {
    const auto linked = readLink(link, packet);
    if (const Skip* skip = std::get_if<Skip>(&linked)) return *skip;
    const auto& [ip, etherType] = std::get<0>(linked);
    const Step step = readIP(ip, etherType);
    if (const Skip* skip = std::get_if<Skip>(&step)) return *skip;
    const Transport& transport = std::get<Transport>(step);
    // IP protocol numbers are compared with the FilterFlow constants, so the segment's protocol
    // field carries the same values.
    if (transport.protocol == FilterFlow::tcp) return readTCP(transport);
    if (transport.protocol == FilterFlow::udp) return readUDP(transport);
    return Skip::otherProtocol;
}

}  // namespace tovrin
