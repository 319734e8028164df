#pragma once

#include <cstdint>
#include <optional>

namespace tovrin {

// How a connect to a server failed, as the server or the network on the way answered it.
enum class ConnectFailure : uint8_t {
    refused,             // the server answered with a reset (nothing listens on the port)
    unanswered,          // nothing came back (a black hole, or a firewall that drops)
    hostUnreachable,     // an ICMP error: the host cannot be reached
    networkUnreachable,  // no route, or an ICMP error: the network cannot be reached
};

// The failure a connect's error says, for the errors the server's or the network's answer gives;
// none for those that say nothing of the server (the machine out of ports or memory, a local
// firewall, ...).
std::optional<ConnectFailure> connectFailureOf(int error);

}  // namespace tovrin
