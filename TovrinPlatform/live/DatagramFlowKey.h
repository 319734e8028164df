#pragma once

#include <string>

#include "TovrinPlatform/provider/NetworkEndpoint.h"

namespace tovrin {

// The live host's keys for its UDP flows: a socket's flow by its two ends, and the system
// resolver's answers from one server. A key of the resolver's answers is one byte longer than the
// key of any socket's flow of the same address family, so the two never meet.
struct DatagramFlowKey {
    static std::string of(const NetworkEndpoint& local, const NetworkEndpoint& remote);
    static std::string resolverAnswers(const NetworkEndpoint& server);
};

}  // namespace tovrin
