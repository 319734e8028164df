#pragma once

#include "TovrinPlatform/provider/NetworkEndpoint.h"

namespace tovrin {

// The two ends of a UDP flow: the machine's socket and the remote one.
struct DatagramEnds {
    NetworkEndpoint local;
    NetworkEndpoint remote;
    friend bool operator==(const DatagramEnds&, const DatagramEnds&) = default;
};

}  // namespace tovrin
