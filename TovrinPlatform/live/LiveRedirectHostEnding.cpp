// The live host's ending of relayed connections: the end of the app's side told to the filter,
// the close with its report, the app's side kept tracked once half of it ended, and the forgetting
// of closed connections by their loop.
#include <sys/socket.h>

#include <mutex>
#include <variant>

#include "TovrinPlatform/live/LiveRedirectHost.h"
#include "TovrinPlatform/live/RelayedConnection.h"

namespace tovrin {

namespace {

// Some of the direction's bytes reached its other side. While the filter looks at a direction its
// bytes are held until they pass, and once they are spliced the held ones go first, so every byte
// read and no longer held was written.
bool sentAny(const RelayDirection& direction) {
    return direction.received() > direction.heldCount();
}

}  // namespace

// Closing with a zero linger time sends a reset instead of an orderly end: the app learns at once
// that its connection is refused.
void LiveRedirectHost::resetSocket(FileDescriptor& socket) {
    if (!socket) return;
    const linger abort{1, 0};
    ::setsockopt(socket.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    socket.reset();
}

void LiveRedirectHost::outboundEnded(RelayedConnection& connection) {
    if (!connection.outbound.window.hearsEnd()) return;
    applyDataVerdict(connection, true, provider_->handleOutboundDataComplete(connection.flow));
    if (!connection.closed) connection.outbound.window.stop();  // no outbound byte is left to show
}

// A filter may let a flow's bytes pass while it still looks at it, and decide (and record) the
// flow only later: a TLS flow allowed on its ClientHello is decided by the server's first answer.
// A connection that the app or the server resets before then, that fails, or that the host's stop
// resets, would otherwise go unrecorded although its bytes reached the server. Its outbound side
// ended with it, so the filter is told so, as it is of an orderly end, and decides the flow once.
// A connection none of whose bytes went anywhere is not handed to a decision it never needed.
std::optional<DataVerdict> LiveRedirectHost::decideCutOffWhileFiltered(RelayedConnection& connection) {
    if (connection.stage != RelayedConnection::Stage::relaying || !connection.outbound.window.hearsEnd())
        return std::nullopt;
    if (!sentAny(connection.outbound) && !sentAny(connection.inbound)) return std::nullopt;
    const DataVerdict verdict = provider_->handleOutboundDataComplete(connection.flow);
    applyDataVerdict(connection, true, verdict);
    return verdict;
}

void LiveRedirectHost::close(RelayedConnection& connection, Ending ending) {
    if (connection.closed) return;
    connection.closed = true;
    const bool open = connection.stage == RelayedConnection::Stage::relaying;
    // Decided with the connection already closed, so that the verdict cannot close it once more.
    const std::optional<DataVerdict> lastVerdict = ending == Ending::failed || ending == Ending::stopped
                                                       ? decideCutOffWhileFiltered(connection)
                                                       : std::nullopt;
    const bool droppedNow = lastVerdict && std::holds_alternative<DataVerdict::Drop>(lastVerdict->action);
    if (ending != Ending::finished) forgetUpstreamTracking(connection);
    if (ending == Ending::finished) {
        connection.client.reset();
        connection.upstream.reset();
    } else {
        resetSocket(connection.client);
        resetSocket(connection.upstream);
    }
    // A stop reports too: the bytes the connection moved until it reach the history.
    if (open && !droppedNow && connection.reporting.reports && ending != Ending::dropped) {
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

// Once the app or the server ended its half, the app's side of the connection is tracked in
// close-wait, whose timeout is short; keepalives renew it while the other half may still carry bytes.
void LiveRedirectHost::keepAppSideTracked(RelayedConnection& connection) {
    if (connection.keptTracked || !(connection.outbound.ended() || connection.inbound.shutDown())) return;
    connection.keptTracked = true;
    keepalive_->halfClosed(connection.client.get());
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
