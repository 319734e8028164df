#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "TovrinPlatform/provider/FilterConfiguration.h"
#include "TovrinPlatform/replay/StreamReassembler.h"

namespace tovrin {

// How a capture is replayed: what the filter is told about flows and how long the replay holds
// on to what does not come.
struct CaptureReplayOptions {
    using Token = std::vector<uint8_t>;

    // The filter's configuration during the replay.
    FilterConfiguration configuration;
    // The app of a flow, by the flow's local port: its audit token, given as the flow's app and
    // sending process. Flows on other ports carry no token.
    absl::flat_hash_map<uint16_t, Token> appTokensByLocalPort;
    // The system resolver's audit token, given as the sending process of every UDP flow to port 53,
    // so that the filter reads the answers of these lookups.
    std::optional<Token> resolverToken;

    // Real seconds the replay waits for the filter to resume a paused flow; the flow then stays
    // paused and passes nothing.
    double pauseLimit = 10;
    // Capture seconds between two statistics reports of a flow that asked for them at the low rate.
    double statisticsInterval = 10;
    // Capture seconds after which a UDP flow without packets ends.
    double udpIdleTimeout = 60;
    // Bytes of one direction kept for the filter beyond what it was shown; later bytes pass unseen
    // and the filter is shown the bytes after them at their offset.
    size_t heldBytesPerDirection = 256 * 1024;
    // Out-of-order TCP segments held while a hole waits to be filled.
    StreamReassembler::Limits reassembly;
};

}  // namespace tovrin
