#pragma once

#include <signal.h>

namespace tovrin {

// The filter process's signals. A peer must never be able to end the process: splicing into a
// socket the peer reset raises SIGPIPE (splice has no MSG_NOSIGNAL), so it is ignored and the
// write fails with EPIPE instead, which ends only that connection (and a closed standard output or
// error, as of `tovrin-filter ... | head`, fails those writes alone). SIGTERM, SIGINT and SIGHUP
// stop the provider in an orderly way: a filter run from a terminal that closes (an ssh session
// that ends) keeps its history and removes its table as a stopped service does.
namespace ProcessSignals {

// Ignores SIGPIPE for the whole process. Called before any thread starts, so that none runs a
// moment with the default action, which ends the process.
void ignorePeerSignals();

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread and returns them. Called before any
// thread starts, so that every thread inherits the mask and the signals wait for StopOnSignal's
// thread instead of ending the process.
sigset_t blockStopSignals();

}  // namespace ProcessSignals

}  // namespace tovrin
