#pragma once

#include <cstdint>
#include <variant>

#include "TovrinPlatform/packets/CapturedPacket.h"
#include "TovrinPlatform/packets/LinkLayer.h"
#include "TovrinPlatform/packets/TransportSegment.h"

namespace tovrin {

// Reads the link, IP (version 4 or 6, with IPv6 extension headers) and TCP or UDP headers of a
// captured packet. Every length is checked against the bytes captured; nothing is trusted.
struct PacketDecoder {
    // Why a packet carries no segment the replay uses.
    enum class Skip : uint8_t {
        notIP,          // another network protocol (ARP, ...)
        fragment,       // a piece of a fragmented IP packet
        otherProtocol,  // IP, but neither TCP nor UDP (ICMP, ...)
        truncated,      // the capture cut the packet inside its headers
        malformed,      // headers whose fields contradict each other or the packet
    };

    using Result = std::variant<TransportSegment, Skip>;

    static Result decode(LinkLayer link, const CapturedPacket& packet);
};

}  // namespace tovrin
