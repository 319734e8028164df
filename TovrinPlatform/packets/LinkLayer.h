#pragma once

#include <cstdint>

namespace tovrin {

// The framing in front of the IP header of each captured packet.
enum class LinkLayer : uint8_t {
    ethernet,      // Ethernet II, with any number of 802.1Q or 802.1ad tags
    rawIP,         // the IP header first; its version tells IPv4 from IPv6
    loopback,      // BSD loopback: a 4-byte address family (in either byte order) before the IP header
    linuxCooked,   // Linux "cooked" capture, version 1 (16-byte header)
    linuxCooked2,  // Linux "cooked" capture, version 2 (20-byte header)
};

}  // namespace tovrin
