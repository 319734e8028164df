/*
 * Sets up signal handling before any thread starts: SIGPIPE is ignored process-wide and stop
 * signals are blocked.
 */
#include "TovrinFilter/ProcessSignals.h"

namespace tovrin {

void ProcessSignals::ignorePeerSignals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

sigset_t ProcessSignals::blockStopSignals() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    // pthread_sigmask changes only this thread's mask; threads started afterwards inherit it.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    return stopSignals;
}

}  // namespace tovrin
