#pragma once

#include <cstdint>

#include "TovrinCore/values/IPAddress.h"
#include "TovrinCore/values/SipHasher.h"

namespace tovrin {

// A flow of a capture by its two ends and protocol. The local end is the one that opened it: the
// sender of the SYN, or of the first datagram.
struct ReplayFlowKey {
    IPAddress localAddress = IPAddress::v4(0);
    uint16_t localPort = 0;
    IPAddress remoteAddress = IPAddress::v4(0);
    uint16_t remotePort = 0;
    uint8_t protocol = 0;

    // The same ends seen from the other side.
    ReplayFlowKey reversed() const { return {remoteAddress, remotePort, localAddress, localPort, protocol}; }

    friend bool operator==(const ReplayFlowKey&, const ReplayFlowKey&) = default;
    friend void hashAppend(SipHasher& hasher, const ReplayFlowKey& key) {
        hashAppend(hasher, key.localAddress);
        hasher.addU64(uint64_t{key.localPort} << 24 | uint64_t{key.remotePort} << 8 | key.protocol);
        hashAppend(hasher, key.remoteAddress);
    }
};

}  // namespace tovrin
