#pragma once

// The bytes each direction of the TCP connections of a capture file carried, as tshark reads them:
// an independent reference for the byte counts either host records.
#include <algorithm>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <utility>

#include "tests/support/Commands.h"

namespace tovrin::test {

struct CapturedBytes {
    int64_t fromPort = 0;
    int64_t toPort = 0;
};

// The bytes the connections of a local port carried away from it and to it, read by tshark. Each
// direction carried as many bytes as the end of its furthest segment lies past its start: a
// segment the kernel sent again (a loaded machine's loopback retransmits too) adds no byte, while
// its length would count it twice, and a segment the capture lost took its place in the stream
// all the same.
inline CapturedBytes capturedBytes(const std::string& capture, uint16_t port) {
    const auto listing =
        runCommand("tshark -r " + shellQuoted(capture) +
                   " -o tcp.relative_sequence_numbers:TRUE -Y 'tcp.len > 0' -T fields"
                   " -e tcp.stream -e tcp.srcport -e tcp.dstport -e tcp.seq -e tcp.len 2>/dev/null");
    // The end of each connection's stream in each direction (true: away from the port); relative
    // sequence numbers put a stream's first byte at 1.
    std::map<std::pair<int64_t, bool>, int64_t> ends;
    std::istringstream lines(listing.output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        int64_t stream = 0, source = 0, destination = 0, sequence = 0, length = 0;
        if (!(fields >> stream >> source >> destination >> sequence >> length)) continue;
        if (source != port && destination != port) continue;
        int64_t& end = ends[{stream, source == port}];
        end = std::max(end, sequence + length - 1);
    }
    CapturedBytes bytes;
    for (const auto& [direction, end] : ends) (direction.second ? bytes.fromPort : bytes.toPort) += end;
    return bytes;
}

}  // namespace tovrin::test
