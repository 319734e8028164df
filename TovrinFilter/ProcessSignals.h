#pragma once

#include <signal.h>

namespace tovrin {

// The filter process's signals. A peer must never be able to end the process: splicing into a
// socket the peer reset raises SIGPIPE (splice has no MSG_NOSIGNAL), so it is ignored and the
// write fails with EPIPE instead, which ends only that connection. SIGTERM and SIGINT stop the
// provider in an orderly way.
namespace ProcessSignals {

// Ignores SIGPIPE for the whole process. Called before any thread starts, so that none runs a
// moment with the default action, which ends the process.
void ignorePeerSignals();

// Blocks SIGTERM and SIGINT in the calling thread and returns them. Called before any thread
// starts, so that every thread inherits the mask and the signals wait for StopOnSignal's thread
// instead of ending the process.
sigset_t blockStopSignals();

}  // namespace ProcessSignals

}  // namespace tovrin
