#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "TovrinPlatform/FilterConfiguration.h"

namespace tovrin {

// How the live host runs: its listener, what it tells the filter about DNS answers, and how long
// it holds on to flows that do not move.
struct LiveRedirectOptions {
    using Token = std::vector<uint8_t>;

    // The filter's configuration.
    FilterConfiguration configuration;
    // The loopback port of the listener; 0 picks a free one.
    uint16_t listenerPort = 0;
    // The socket mark of the host's own connections, which the redirect lets through; 0 for none
    // (only where no redirect sends them back, as in tests).
    uint32_t bypassMark = 0;
    // The system resolver's audit token: the sending process of the UDP flows whose DNS answers
    // the filter reads. Without it the filter sees those flows as any other.
    std::optional<Token> resolverToken;

    // Seconds a paused flow waits for the filter's verdict; it is then reset.
    double pauseLimit = 10;
    // Seconds between two statistics reports of a flow that asked for them at the low rate.
    double statisticsInterval = 10;
    // Seconds after which a UDP flow without datagrams ends; also how long a dropped UDP flow
    // stays dropped.
    double udpIdleTimeout = 60;
    // Seconds a TCP connection whose first outbound bytes the filter wants to see waits for them
    // before the server is connected anyway, for protocols in which the server speaks first.
    double firstBytesWait = 1;
    // Bytes of one direction held for the filter; beyond them it passes unseen.
    size_t heldBytesPerDirection = 256 * 1024;
    // UDP datagrams kept for the filter while it decides a new UDP flow.
    size_t heldDatagramsPerFlow = 16;
    // UDP flows followed at once; the datagrams of further flows pass unseen until some end, so
    // that a flood of datagrams to ever new ports cannot grow the host without bound.
    size_t datagramFlowLimit = 16384;
};

}  // namespace tovrin
