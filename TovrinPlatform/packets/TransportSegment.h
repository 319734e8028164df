#pragma once

#include <cstdint>
#include <span>

#include "TovrinCore/values/IPAddress.h"

namespace tovrin {

// The TCP or UDP part of one captured packet, as the replay needs it to rebuild flows.
struct TransportSegment {
    // TCP header flags.
    static constexpr uint8_t fin = 0x01;
    static constexpr uint8_t syn = 0x02;
    static constexpr uint8_t rst = 0x04;
    static constexpr uint8_t ack = 0x10;

    IPAddress source = IPAddress::v4(0);
    IPAddress destination = IPAddress::v4(0);
    uint16_t sourcePort = 0;
    uint16_t destinationPort = 0;
    uint8_t protocol = 0;  // FilterFlow::tcp or FilterFlow::udp
    // TCP only.
    uint32_t sequence = 0;
    uint8_t flags = 0;
    // The payload bytes captured, and the payload's length on the wire: longer when the capture
    // cut the packet short.
    std::span<const uint8_t> payload;
    uint32_t payloadLength = 0;

    bool has(uint8_t flag) const { return (flags & flag) != 0; }
};

}  // namespace tovrin
