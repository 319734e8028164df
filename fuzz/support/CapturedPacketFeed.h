#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <span>

#include "TovrinPlatform/replay/CaptureReplayHost.h"

namespace tovrin::fuzz {

// Feeds the replay host the packets of a fuzz input, 0.5 s apart: each a 2-byte big-endian length,
// one byte of how many more bytes the wire carried than were captured, and the captured bytes (cut
// short at the input's end). Calls afterEach() after every packet.
template <class AfterEach>
void feedPackets(CaptureReplayHost& host, LinkLayer link, std::span<const uint8_t> input, AfterEach&& afterEach) {
    size_t at = 0;
    double time = 0;
    while (at + 3 <= input.size()) {
        const size_t length = size_t{input[at]} << 8 | input[at + 1];
        const uint32_t cut = input[at + 2];
        at += 3;
        const size_t captured = std::min(length, input.size() - at);
        host.feed(link, CapturedPacket{time, input.subspan(at, captured), static_cast<uint32_t>(captured + cut)});
        at += captured;
        time += 0.5;
        afterEach();
    }
}

// The link layer a fuzz input's byte picks.
inline LinkLayer linkLayerOf(uint8_t pick) {
    static constexpr LinkLayer links[] = {LinkLayer::ethernet, LinkLayer::rawIP, LinkLayer::loopback,
                                          LinkLayer::linuxCooked, LinkLayer::linuxCooked2};
    return links[pick % 5];
}

}  // namespace tovrin::fuzz
