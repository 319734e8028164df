// The live host's connects to servers beyond what a socket does: how a connect failed, remembered
// so that the app's next connection meets the server's answer, the attempt of an app that gave up,
// and the kernel's tracking of a connection to a server that ended without an orderly close.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "TovrinPlatform/live/LiveRedirectHost.h"
#include "TovrinPlatform/live/RelayedConnection.h"
#include "TovrinPlatform/live/SocketAddress.h"

namespace tovrin {

void LiveRedirectHost::upstreamConnected(RelayedConnection& connection) {
    connection.upstreamState = RelayedConnection::Upstream::connected;
    if (connection.owner && connection.owner->user)
        failedDestinations_.forget(*connection.owner->user, connection.remote, now());
}

// The server refused, or it or the network cannot be reached: so is the app. The listener accepted
// the app's connection before the server was asked, so the app saw it connect; its next connection
// to the destination is answered as the server answered, so that it can fall back to another
// address as it would without the filter. An app that learns of the failure may connect again at
// once, so its connection is reset only once the kernel's table holds that answer, at the end of
// the loop's pass.
void LiveRedirectHost::upstreamFailed(RelayedConnection& connection, int error) {
    const std::optional<ConnectFailure> failure = connectFailureOf(error);
    if (!failure || !rememberFailure(connection, *failure)) {
        close(connection, Ending::failed);
        return;
    }
    connection.upstreamState = RelayedConnection::Upstream::failed;
    loops_[connection.loop]->failedConnects.push_back(connection.number);
}

bool LiveRedirectHost::rememberFailure(RelayedConnection& connection, ConnectFailure failure) {
    // A connection whose socket was not found has no user whose connections the answer could be for.
    if (!connection.owner || !connection.owner->user) return false;
    if (failedDestinations_.remember(*connection.owner->user, connection.remote, failure, now())) return true;
    post([this, time = now()] {
        if (failedDestinationsFull_.happened(time, options_.limitNoticeInterval)) {
            logger_.error("the destinations of failed connects are not all remembered: %{public}ld apps see them "
                          "accepted again",
                          static_cast<int64_t>(failedDestinationsFull_.count()));
        }
    });
    return false;
}

// The app's side ended before its server was connected: an app that resets its connection, or ends
// its side and then waits past the time a working server takes to answer a SYN sent again, has
// given up, and its own connect would have ended with it. The host's attempt ends too (or is never
// made), giving back its descriptors and its place in the user's share, instead of trying for the
// minutes of the kernel's SYN retries. An app that keeps its connection keeps the attempt going as
// long as the kernel tries, as its own connect would.
void LiveRedirectHost::appSideEvent(RelayedConnection& connection, uint32_t events) {
    if (connection.closed || connection.upstreamState == RelayedConnection::Upstream::connected) return;
    if (events & (EPOLLERR | EPOLLHUP)) {  // a reset: the host has not ended its own side yet
        close(connection, Ending::failed);
        return;
    }
    if ((events & EPOLLRDHUP) && !connection.appEndedAt) connection.appEndedAt = now();
}

void LiveRedirectHost::checkUpstream(RelayedConnection& connection, double time) {
    if (connection.upstreamState != RelayedConnection::Upstream::connecting) return;
    if (connection.appEndedAt &&
        time - std::max(*connection.appEndedAt, connection.connectStartedAt) >= options_.abandonedConnectWait) {
        close(connection, Ending::failed);
        return;
    }
    // The kernel sends the SYN again after a second without an answer: from then on the server is
    // taken for unanswered, so that the app's next connection falls back while this one still
    // waits; the first answer forgets it again.
    if (!connection.unansweredTold && time - connection.connectStartedAt >= options_.unansweredAfter) {
        connection.unansweredTold = true;
        rememberFailure(connection, ConnectFailure::unanswered);
    }
}

// The changes go to the kernel in the order they were made, whichever loop made them; a loop whose
// connections wait for theirs takes the lock even when another loop took the changes, so that it
// resets them only once that loop's transaction is done.
void LiveRedirectHost::settleFailedConnects(Loop& loop) {
    if (!failedDestinations_.changed() && loop.failedConnects.empty()) return;
    {
        std::lock_guard lock(failedDestinationsFlush_);
        const std::vector<FailedDestinationChange> changes = failedDestinations_.takeChanges();
        if (!changes.empty()) kernel_.redirect.updateFailedDestinations(changes, options_.failedDestinationSeconds);
    }
    for (const uint64_t number : std::exchange(loop.failedConnects, {})) {
        const auto found = loop.connections.find(number);
        if (found != loop.connections.end()) close(*found->second, Ending::failed);
    }
}

// The kernel keeps the entry of a connection to a server that ended by the server's reset (ten
// seconds) or was never answered (two minutes), and would take an app's connection that draws the
// same port for the same server for a late packet of it: the redirect would pass it over and the
// table refuse it. Such an entry is forgotten before the socket closes. A connection the host
// resets itself ends in the kernel's eyes with that reset, after which a new one is tracked anew.
void LiveRedirectHost::forgetUpstreamTracking(RelayedConnection& connection) {
    if (!connection.upstream || connection.upstreamState == RelayedConnection::Upstream::none) return;
    tcp_info info{};
    socklen_t length = sizeof info.tcpi_state;
    if (::getsockopt(connection.upstream.get(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return;
    if (info.tcpi_state != TCP_SYN_SENT && info.tcpi_state != TCP_CLOSE) return;
    const std::optional<SocketAddress> own = SocketAddress::local(connection.upstream.get());
    const std::optional<NetworkEndpoint> local = own ? own->endpoint() : std::nullopt;
    if (local && local->port != 0) kernel_.redirect.forgetOwnConnection(*local, connection.remote);
}

}  // namespace tovrin
