/*
 * The wait for a connection's first outbound bytes ends once its outbound window stops filtering,
 * has a positive pass limit, or firstBytesWait has passed since opening.
 */
#include "TovrinPlatform/live/UpstreamWait.h"

namespace tovrin {

bool UpstreamWait::over(const RelayedConnection& connection, double now, double firstBytesWait) {
    const PeekWindow& outbound = connection.outbound.window;
    return !outbound.filtering() || outbound.passLimit() > 0 || now - connection.openedAt >= firstBytesWait;
}

}  // namespace tovrin
