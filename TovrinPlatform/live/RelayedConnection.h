#pragma once

#include <cstdint>
#include <optional>

#include "TovrinCore/values/UUID.h"
#include "TovrinPlatform/live/LiveFlowShares.h"
#include "TovrinPlatform/live/RelayDirection.h"
#include "TovrinPlatform/live/SocketAddress.h"
#include "TovrinPlatform/provider/FilterFlow.h"
#include "TovrinPlatform/provider/FlowReporting.h"
#include "TovrinPlatform/provider/NetworkEndpoint.h"
#include "TovrinPlatform/provider/NewFlowVerdict.h"
#include "TovrinPlatform/system/FileDescriptor.h"

namespace tovrin {

// One TCP connection of the live host: the app's side, accepted from the redirect, and the
// server's side, connected once the filter's verdict needs it.
struct RelayedConnection {
    enum class Stage : uint8_t {
        deciding,  // the flow is being identified and handed to the filter
        paused,    // waiting for the filter's resume
        relaying,  // decided: bytes move as the verdict says
    };
    // failed: the connect failed; the connection is reset once the kernel's table holds the
    // server's answer for the app's next connection.
    enum class Upstream : uint8_t { none, connecting, connected, failed };

    uint64_t number = 0;
    size_t loop = 0;  // the index of the relay loop that owns it
    UUID identifier;
    FilterFlowRef flow;
    FileDescriptor client;
    FileDescriptor upstream;
    NetworkEndpoint local;  // the app's end, as the listener accepted it
    // The accepted socket's own end, where the redirect sent the app's connection.
    std::optional<NetworkEndpoint> listener;
    NetworkEndpoint remote;  // where the app connected to
    // A lookup over TCP: its inbound bytes, while the filter looks at them, are shown one whole DNS
    // message at a time (DNSMessageWindow).
    bool carriesAnswers = false;
    Stage stage = Stage::deciding;
    Upstream upstreamState = Upstream::none;
    RelayDirection outbound;  // app to server
    RelayDirection inbound;   // server to app
    FlowReporting reporting;
    // When the app's connection was accepted, on the continuous clock: the pause limit and the
    // wait for the app's first bytes count from then.
    double openedAt = 0;
    // When the server's connect began, and when the app ended its side while its server was not
    // yet connected: the attempt does not outlast an app that gave up.
    double connectStartedAt = 0;
    std::optional<double> appEndedAt;
    // The connect went unanswered long enough for its destination to be remembered as unanswered.
    bool unansweredTold = false;
    // Half of the connection ended: the app's side is kept tracked with keepalives.
    bool keptTracked = false;
    // Closed: its sockets are gone and it waits to be forgotten once no call is using it.
    bool closed = false;
    // The user it is charged to once identified, within the user's share of the connections.
    std::optional<LiveFlowShares::Owner> owner;
    // A resume that arrived before the pause verdict it answers.
    std::optional<NewFlowVerdict> earlyResume;
};

}  // namespace tovrin
