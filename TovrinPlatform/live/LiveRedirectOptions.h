#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "TovrinPlatform/provider/FilterConfiguration.h"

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
    // UDP datagrams kept for the filter while it decides a new UDP flow, DNS answers not counted:
    // those are kept whatever their number, within the bytes below.
    size_t heldDatagramsPerFlow = 16;
    // UDP flows followed at once. A new flow that finds the table full cannot be followed: its
    // datagrams are dropped from then on (its first one has gone out already), never passed unseen.
    size_t datagramFlowLimit = 16384;
    // The share of those flows one user, and one app (process), may hold; the owner's further new
    // flows are dropped in the same way, so that one flooding program never takes the table from
    // the others.
    size_t datagramFlowsPerUser = 4096;
    size_t datagramFlowsPerApp = 2048;
    // Bytes of datagrams held for the filter while it decides new UDP flows, per flow and in all.
    // A new flow whose first datagram cannot be held is dropped as one that cannot be followed.
    size_t heldDatagramBytesPerFlow = 64 * 1024;
    size_t heldDatagramBytes = 32 * 1024 * 1024;
    // Bytes of one DNS server's answers held while the filter decides the system resolver's flow
    // that reads them (once, while the resolver is not known yet: then they are shown as they come).
    // Within the bytes held in all. An answer beyond them drops its lookup.
    size_t heldAnswerBytesPerServer = 1024 * 1024;
    // TCP connections relayed at once; 0 for as many as the process's descriptor limit leaves room
    // for (each takes up to six). At the limit the listener is no longer watched: further
    // connections wait in its queue until a connection ends.
    size_t connectionLimit = 0;
    // The share of those connections one user (the owner of the app's socket) may hold; 0 for a
    // quarter of the limit. A user's connections beyond it are reset once their owner is found,
    // so that one user's many connections never keep another user's new ones waiting.
    // Connections whose owner is not found share one such allowance.
    size_t connectionsPerUser = 0;
    // Seconds the destinations of failed connects to servers are remembered for their users: that
    // user's new connections to one are answered meanwhile as its server answered (a reset, nothing,
    // an ICMP error), so that an app falls back to another address as it would without the filter.
    double failedDestinationSeconds = 10;
    // The share of those destinations one user may hold; beyond it the user's oldest is forgotten.
    size_t failedDestinationsPerUser = 1024;
    // Seconds after which a connect that the server has not answered counts as unanswered (the
    // kernel sends the SYN again after a second).
    double unansweredAfter = 1;
    // Seconds a connect to a server goes on once its app ended its side before the server
    // answered: time for a working server to answer a SYN sent again, so that what an app wrote
    // before closing still reaches it.
    double abandonedConnectWait = 3;
    // Seconds between two log lines about the same limit reached.
    double limitNoticeInterval = 60;
};

}  // namespace tovrin
