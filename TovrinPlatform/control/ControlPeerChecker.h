#pragma once

#include "TovrinPlatform/control/ControlPeer.h"

namespace tovrin {

// Decides whether the program a control peer runs may use the control interface at all, before
// any request of it is read. Called on a worker, never on the socket loop, so it may read and hash
// the peer's executable; the peer's pidfd stays open meanwhile. Afterwards the listener confirms
// that the same process still runs the image it ran before the check, under the same user, so a
// peer that exits or runs another program during the check cannot hand its place to another.
//
// The filter's checker tests the running executable against the companion app's code requirement.
// Test double: FakeControlPeerChecker.
class ControlPeerChecker {
  public:
    virtual ~ControlPeerChecker() = default;

    virtual bool admits(const ControlPeer& peer) = 0;
};

}  // namespace tovrin
