#pragma once

#include <cstdint>

#include "TovrinCore/ControlReplier.h"
#include "TovrinCore/ControlRequest.h"
#include "TovrinPlatform/control/ControlWire.h"

namespace tovrin {

// The requests of one admitted control connection. Its requests arrive one at a time, in the
// order they were sent, on the connection's own serial queue, so a request answered at once may
// not block for long; work that waits for the disk or the traffic history moves to a task or a
// queue of its own and replies from there. Every request's replier is called exactly once; a
// replier that goes uncalled answers "not answered". Replies after the connection closed go
// nowhere. A session goes with its connection, on whichever thread let go of it last.
class ControlSession {
  public:
    virtual ~ControlSession() = default;

    virtual void handle(ControlRequest request, ControlReplier reply) = 0;

    // The longest request body this connection may send; a longer one closes it before its body
    // is read. A client that may change nothing needs little room.
    virtual uint32_t largestRequest() const { return ControlWire::maximumBodySize; }

    // Whether the peer administers the service: its connections may take the places kept for
    // administrators when all others are taken.
    virtual bool isAdministrator() const { return false; }
};

}  // namespace tovrin
