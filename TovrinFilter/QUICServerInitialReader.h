#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "TovrinCore/flow/PendingFlowData.h"
#include "TovrinCore/values/UUID.h"
#include "TovrinPlatform/provider/DataVerdict.h"

namespace tovrin {

// Reads the server's side of a QUIC flow whose name is still looked for in the client's Initials.
// A client moves to the connection ID the server chose in its first Initial, and a ClientHello too
// large for the first datagrams goes on under it; the filter reads that part only once it has seen
// the server choose the ID, which it notes with the flow's held bytes for the outbound reader.
struct QUICServerInitialReader {
    // The server's datagrams read for one flow, at most: a server's first Initial comes in its
    // first flight, and each look reads the client's held datagrams again.
    static constexpr size_t maxServerDatagrams = 8;

    // The verdict on one datagram the server sent: it passes, and the filter looks at the next
    // one (up to peekSize bytes) until it found the server's choice, the flow holds no client
    // bytes any more, or maxServerDatagrams were read.
    static DataVerdict read(PendingFlowData& pending, const UUID& flow, std::span<const uint8_t> datagram,
                            uint64_t peekSize);
};

}  // namespace tovrin
