/*
 * Tests PacketDecoder::decode, which takes a link layer and a captured frame and returns either a
 * TransportSegment (addresses, ports, protocol, TCP sequence and flags, payload) or a Skip reason
 * saying why no segment could be read. Frames come from PacketBuilder and are then altered byte by
 * byte, extended with tags and extension headers, or cut short to reach each outcome. The captured
 * bytes and the original length on the wire are kept apart: a frame cut below its original length
 * counts as truncated, one whose headers claim more than it holds as malformed, and the payload
 * span holds only captured bytes while payloadLength gives the length the headers state.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TovrinPlatform/packets/PacketDecoder.h"
#include "TovrinPlatform/provider/FilterFlow.h"
#include "TovrinPlatform/testing/PacketBuilder.h"

namespace tovrin {
namespace {

using Bytes = std::vector<uint8_t>;
using Skip = PacketDecoder::Skip;

// An originalLength of 0 means the frame was captured whole, so its own size stands in as the
// length on the wire.
PacketDecoder::Result decode(LinkLayer link, const Bytes& frame, uint32_t originalLength = 0) {
    return PacketDecoder::decode(
        link, CapturedPacket{0, frame, originalLength ? originalLength : uint32_t(frame.size())});
}

// Returns the Skip when decode gave one and nullopt for a segment, so ASSERT_FALSE(skipOf(...))
// asserts that a segment came back.
std::optional<Skip> skipOf(const PacketDecoder::Result& result) {
    if (const Skip* skip = std::get_if<Skip>(&result)) return *skip;
    return std::nullopt;
}

const Bytes payload{'G', 'E', 'T', ' ', '/', '\r', '\n'};

// Five link layers crossed with an IPv4 and an IPv6 pair give ten frames of each protocol,
// covering every header layout the decoder accepts here.
TEST(PacketDecoderTests, ReadsTCPAndUDPOverEveryLinkLayerAndBothIPVersions) {
    const LinkLayer links[] = {LinkLayer::ethernet, LinkLayer::rawIP, LinkLayer::loopback,
                               LinkLayer::linuxCooked, LinkLayer::linuxCooked2};
    const std::pair<const char*, const char*> ends[] = {{"10.0.0.2", "192.0.2.10"},
                                                        {"2001:db8::2", "2001:db8::10"}};
    for (const LinkLayer link : links) {
        const PacketBuilder builder(link);
        for (const auto& [from, to] : ends) {
            // The link's numeric value and source text label each failure, since the loop would
            // otherwise hide which combination broke.
            const std::string where = std::to_string(static_cast<int>(link)) + " " + from;
            // A sequence near the top of the 32-bit range shows the field is read in full as
            // unsigned.
            const Bytes tcpFrame = builder.tcp({from, 50000}, {to, 443}, 0xFFFFFFF0,
                                               TransportSegment::syn | TransportSegment::ack, payload);
            const auto tcp = decode(link, tcpFrame);
            ASSERT_FALSE(skipOf(tcp)) << where;
            const auto& segment = std::get<TransportSegment>(tcp);
            EXPECT_EQ(segment.source, *IPAddress::fromText(from)) << where;
            EXPECT_EQ(segment.destination, *IPAddress::fromText(to)) << where;
            EXPECT_EQ(segment.sourcePort, 50000) << where;
            EXPECT_EQ(segment.destinationPort, 443) << where;
            EXPECT_EQ(segment.protocol, FilterFlow::tcp) << where;
            EXPECT_EQ(segment.sequence, 0xFFFFFFF0u) << where;
            EXPECT_TRUE(segment.has(TransportSegment::syn) && segment.has(TransportSegment::ack)) << where;
            EXPECT_FALSE(segment.has(TransportSegment::fin) || segment.has(TransportSegment::rst)) << where;
            EXPECT_EQ(Bytes(segment.payload.begin(), segment.payload.end()), payload) << where;
            EXPECT_EQ(segment.payloadLength, payload.size()) << where;

            const Bytes udpFrame = builder.udp({from, 40000}, {to, 53}, payload);
            const auto udp = decode(link, udpFrame);
            ASSERT_FALSE(skipOf(udp)) << where;
            EXPECT_EQ(std::get<TransportSegment>(udp).protocol, FilterFlow::udp) << where;
            EXPECT_EQ(std::get<TransportSegment>(udp).destinationPort, 53) << where;
            EXPECT_EQ(std::get<TransportSegment>(udp).payloadLength, payload.size()) << where;
        }
    }
}

// Bytes of a built Ethernet frame changed in place: the IP header starts at 14.
Bytes changed(Bytes frame, std::initializer_list<std::pair<size_t, uint8_t>> changes) {
    // The frame arrives by value, so the caller's copy is untouched; at() throws on an offset past
    // the end instead of writing there.
    for (const auto& [at, value] : changes) frame.at(at) = value;
    return frame;
}

Bytes inserted(Bytes frame, size_t at, const Bytes& bytes) {
    // Every byte from at onward moves back by bytes.size(), so later offsets into the result must
    // account for the insertion.
    frame.insert(frame.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin(), bytes.end());
    return frame;
}

// Each case alters one valid frame to reach a Skip reason. Truncated needs an original length
// above the captured bytes, while the same 40-byte cut with no original length given is malformed,
// because its headers claim more than the frame holds.
TEST(PacketDecoderTests, SkipsWhatCarriesNoWholeSegmentAndSaysWhy) {
    const PacketBuilder builder;
    const Bytes tcp4 =
        builder.tcp({"10.0.0.2", 50000}, {"192.0.2.10", 443}, 1, TransportSegment::ack, payload);
    const Bytes udp4 = builder.udp({"10.0.0.2", 40000}, {"192.0.2.53", 53}, payload);
    const Bytes udp6 = builder.udp({"2001:db8::2", 40000}, {"2001:db8::53", 53}, payload);
    // IPv6 fragment header (next header 17), inserted after the fixed header with next header 44.
    auto withFragmentHeader = [&](uint16_t offsetAndFlags) {
        // Inserting at 14 + 40 puts the 8 bytes right after the fixed IPv6 header; offsetAndFlags
        // fills bytes 2 and 3, high byte first.
        Bytes frame = inserted(udp6, 14 + 40,
                               {17, 0, uint8_t(offsetAndFlags >> 8), uint8_t(offsetAndFlags), 0, 0, 0, 1});
        // Makes the fixed header name the inserted fragment header as next, so UDP is reached only
        // through it.
        frame[14 + 6] = 44;
        // Only the low byte of the payload length is raised: 8 UDP header bytes plus 7 payload
        // give 15, which becomes 23 without carrying into the high byte.
        frame[14 + 5] = uint8_t(frame[14 + 5] + 8);  // payload length
        return frame;
    };
    struct Case {
        const char* what;
        Bytes frame;
        Skip skip;
        uint32_t originalLength = 0;
    };
    // Offsets count from the frame start: 14 is the first IP byte and 14 + 20 the first transport
    // byte of an IPv4 frame without options.
    const Case cases[] = {
        {"ARP", changed(tcp4, {{12, 0x08}, {13, 0x06}}), Skip::notIP},
        {"an unknown IP version", changed(tcp4, {{14, 0x55}}), Skip::malformed},
        {"more fragments", changed(tcp4, {{20, 0x20}}), Skip::fragment},
        {"a later fragment", changed(tcp4, {{21, 0x08}}), Skip::fragment},
        {"ICMP", changed(tcp4, {{23, 1}}), Skip::otherProtocol},
        {"a header length below 20", changed(tcp4, {{14, 0x44}}), Skip::malformed},
        {"a total length beyond the packet", changed(tcp4, {{16, 0x40}}), Skip::malformed},
        {"a total length below the header", changed(tcp4, {{16, 0}, {17, 10}}), Skip::malformed},
        {"a TCP data offset below 20", changed(tcp4, {{14 + 20 + 12, 0x40}}), Skip::malformed},
        {"a TCP data offset beyond the packet", changed(tcp4, {{14 + 20 + 12, 0xF0}}), Skip::malformed},
        {"a UDP length below 8", changed(udp4, {{14 + 20 + 4, 0}, {14 + 20 + 5, 7}}), Skip::malformed},
        {"a UDP length beyond the packet", changed(udp4, {{14 + 20 + 4, 1}}), Skip::malformed},
        {"an IPv6 fragment", withFragmentHeader(0x0001), Skip::fragment},
        {"cut inside the Ethernet header", Bytes(tcp4.begin(), tcp4.begin() + 10), Skip::truncated,
         uint32_t(tcp4.size())},
        {"cut inside the IP header", Bytes(tcp4.begin(), tcp4.begin() + 30), Skip::truncated,
         uint32_t(tcp4.size())},
        {"cut inside the TCP header", Bytes(tcp4.begin(), tcp4.begin() + 40), Skip::truncated,
         uint32_t(tcp4.size())},
        {"cut short without saying so", Bytes(tcp4.begin(), tcp4.begin() + 40), Skip::malformed},
    };
    for (const Case& c : cases)
        EXPECT_EQ(skipOf(decode(LinkLayer::ethernet, c.frame, c.originalLength)), c.skip) << c.what;

    // An offset-and-flags value of 0 makes the header an atomic fragment, which decode reads
    // through instead of skipping.
    const Bytes atomicFrame = withFragmentHeader(0);
    const auto atomicFragment = decode(LinkLayer::ethernet, atomicFrame);
    ASSERT_FALSE(skipOf(atomicFragment)) << "an atomic fragment holds the whole datagram";
    EXPECT_EQ(std::get<TransportSegment>(atomicFragment).payloadLength, payload.size());
}

// The decoder must step past two stacked VLAN tags before the EtherType and two IPv6 extension
// headers before TCP to find the same segment.
TEST(PacketDecoderTests, FindsTheSegmentBehindTagsAndExtensionHeaders) {
    const PacketBuilder builder;
    // Two stacked VLAN tags (802.1ad outside, 802.1Q inside) before the EtherType.
    const Bytes tcp4 =
        builder.tcp({"10.0.0.2", 50000}, {"192.0.2.10", 443}, 1, TransportSegment::ack, payload);
    // Inserting at 12, where the EtherType sat, leaves the original EtherType right after the two
    // tags.
    const Bytes tagged = inserted(tcp4, 12, {0x88, 0xA8, 0x00, 0x64, 0x81, 0x00, 0x00, 0xC8});
    const auto fromTagged = decode(LinkLayer::ethernet, tagged);
    ASSERT_FALSE(skipOf(fromTagged));
    EXPECT_EQ(std::get<TransportSegment>(fromTagged).destinationPort, 443);

    // Hop-by-hop options, then destination options, then TCP.
    Bytes tcp6 =
        builder.tcp({"2001:db8::2", 50000}, {"2001:db8::10", 443}, 1, TransportSegment::ack, payload);
    tcp6 =
        inserted(tcp6, 14 + 40, {60, 0, 1, 4, 0, 0, 0, 0, 6, 1, 1, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    // Makes the fixed header name the first inserted header as next, in the chain the comment
    // above describes.
    tcp6[14 + 6] = 0;
    // Adds the 24 inserted bytes to the low byte of the payload length: 20 TCP header bytes plus 7
    // payload give 27, which becomes 51.
    tcp6[14 + 5] = uint8_t(tcp6[14 + 5] + 24);
    const auto fromExtended = decode(LinkLayer::ethernet, tcp6);
    ASSERT_FALSE(skipOf(fromExtended));
    EXPECT_EQ(std::get<TransportSegment>(fromExtended).protocol, FilterFlow::tcp);
    EXPECT_EQ(Bytes(std::get<TransportSegment>(fromExtended).payload.begin(),
                    std::get<TransportSegment>(fromExtended).payload.end()),
              payload);
}

// The payload span holds only captured bytes while payloadLength follows the headers; neither
// Ethernet padding nor a zero IPv4 total length may skew either.
TEST(PacketDecoderTests, TellsTheCapturedPayloadFromItsLengthOnTheWire) {
    const PacketBuilder builder;
    const Bytes big(1000, 0xAB);
    const Bytes frame = builder.tcp({"10.0.0.2", 50000}, {"192.0.2.10", 443}, 1, TransportSegment::ack, big);

    // A capture with a snapshot length of 100 bytes keeps the headers and 46 payload bytes.
    const Bytes cutFrame(frame.begin(), frame.begin() + 100);
    // Passing the full frame size as the original length marks the cut as a snapshot, not as a
    // malformed frame.
    const auto cut = decode(LinkLayer::ethernet, cutFrame, uint32_t(frame.size()));
    ASSERT_FALSE(skipOf(cut));
    // 100 captured bytes minus 14 Ethernet, 20 IPv4 and 20 TCP header bytes leaves 46.
    EXPECT_EQ(std::get<TransportSegment>(cut).payload.size(), 100u - 14 - 20 - 20);
    EXPECT_EQ(std::get<TransportSegment>(cut).payloadLength, 1000u);

    // Ethernet pads short frames to 60 bytes: the padding is no payload.
    Bytes padded = builder.udp({"10.0.0.2", 40000}, {"192.0.2.53", 53}, Bytes{1, 2});
    // A 2-byte UDP payload makes 14 + 20 + 8 + 2 = 44 bytes, so 16 zero bytes pad it to 60; the IP
    // and UDP lengths keep the payload at 2.
    padded.resize(60, 0);
    const auto fromPadded = decode(LinkLayer::ethernet, padded);
    ASSERT_FALSE(skipOf(fromPadded));
    EXPECT_EQ(std::get<TransportSegment>(fromPadded).payload.size(), 2u);

    // Captured on the sender before segmentation offload, the IPv4 total length may read 0.
    const Bytes offloadedFrame = changed(frame, {{16, 0}, {17, 0}});
    const auto offloaded = decode(LinkLayer::ethernet, offloadedFrame);
    ASSERT_FALSE(skipOf(offloaded));
    EXPECT_EQ(std::get<TransportSegment>(offloaded).payloadLength, 1000u);
}

}  // namespace
}  // namespace tovrin
