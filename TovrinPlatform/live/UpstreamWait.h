#pragma once

#include "TovrinPlatform/live/RelayedConnection.h"

namespace tovrin {

// When the live host connects a relayed connection's server: once the filter lets the app's
// first bytes pass or no longer looks at them, or once the app has sent nothing for
// `firstBytesWait` seconds (protocols in which the server speaks first). Whether the filter also
// looks at the server's answer does not hasten it: a connection dropped on its first bytes never
// reaches the server.
struct UpstreamWait {
    static bool over(const RelayedConnection& connection, double now, double firstBytesWait);
};

}  // namespace tovrin
