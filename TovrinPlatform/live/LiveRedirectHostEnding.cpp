// The live host's ending of relayed connections: the end of the app's side told to the filter,
// the close with its report, and the forgetting of closed connections by their loop.
#include <sys/socket.h>

#include <mutex>

#include "TovrinPlatform/live/LiveRedirectHost.h"
#include "TovrinPlatform/live/RelayedConnection.h"

namespace tovrin {

// Closing with a zero linger time sends a reset instead of an orderly end: the app learns at once
// that its connection is refused.
void LiveRedirectHost::resetSocket(FileDescriptor& socket) {
    if (!socket) return;
    const linger abort{1, 0};
    ::setsockopt(socket.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    socket.reset();
}

void LiveRedirectHost::outboundEnded(RelayedConnection& connection) {
    if (!connection.outbound.window.filtering()) return;
    applyDataVerdict(connection, true, provider_->handleOutboundDataComplete(connection.flow));
    if (!connection.closed) connection.outbound.window.stop();  // no outbound byte is left to show
}

void LiveRedirectHost::close(RelayedConnection& connection, Ending ending) {
    if (connection.closed) return;
    connection.closed = true;
    const bool open = connection.stage == RelayedConnection::Stage::relaying;
    if (ending == Ending::finished) {
        connection.client.reset();
        connection.upstream.reset();
    } else {
        resetSocket(connection.client);
        resetSocket(connection.upstream);
    }
    if (open && connection.reporting.reports && (ending == Ending::finished || ending == Ending::failed)) {
        report(connection.flow, FilterReport::Event::flowClosed, connection.inbound.received(),
               connection.outbound.received());
    }
    if (connection.owner) connectionShares_->giveBack(*connection.owner);
    {
        std::lock_guard lock(flowsMutex_);
        connectionsByFlow_.erase(connection.identifier);
    }
    loops_[connection.loop]->closed.push_back(connection.number);
}

void LiveRedirectHost::forgetClosed(Loop& loop) {
    if (loop.closed.empty()) return;
    for (const uint64_t number : loop.closed) loop.connections.erase(number);
    placesTaken_ -= loop.closed.size();
    loop.connectionCount -= loop.closed.size();
    loop.closed.clear();
    // A limit that held up accepting may have been left now. A loop that pauses just after this
    // looked sees these connections gone when it looks at the count again after pausing.
    if (acceptingPaused_.load() && !closing_.load() && loop.running) resumeAccepting();
}

}  // namespace tovrin
