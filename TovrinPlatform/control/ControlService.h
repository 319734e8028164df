#pragma once

#include <memory>

#include "TovrinPlatform/control/ControlPeer.h"
#include "TovrinPlatform/control/ControlSession.h"

namespace tovrin {

// What serves the control connections: it opens a session for each admitted peer, with whatever
// the session fixes for the connection's life (such as whether the peer's user may change
// settings). Called on a worker once the peer passed its check; none closes the connection.
class ControlService {
  public:
    virtual ~ControlService() = default;

    virtual std::unique_ptr<ControlSession> open(const ControlPeer& peer) = 0;
};

}  // namespace tovrin
