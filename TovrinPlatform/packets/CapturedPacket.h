#pragma once

#include <cstdint>
#include <span>

namespace tovrin {

// One packet of a capture: when it was seen, the bytes captured (the capture may have cut it
// short) and its length on the wire.
struct CapturedPacket {
    double time = 0;  // seconds since 1970-01-01 00:00:00 UTC
    std::span<const uint8_t> bytes;
    uint32_t originalLength = 0;
};

}  // namespace tovrin
