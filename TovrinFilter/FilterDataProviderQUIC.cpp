// The provider's QUIC flows: the client's datagrams to the QUIC port, read for the name of each
// connection's first flight while the flow is undecided and for as long as it is allowed.
#include "TovrinFilter/FilterDataProvider.h"

namespace tovrin {

DataVerdict FilterDataProvider::quicDatagram(const FilterFlow& flow, uint32_t owner,
                                             const std::optional<AppIdentity>& app,
                                             const std::optional<FlowEndpoint>& endpoint, int64_t offset,
                                             std::span<const uint8_t> datagram) {
    const QUICFlightWatch::Step step = quicFlights_.clientDatagram(flow.identifier, owner, offset, datagram);
    switch (step.kind) {
        case QUICFlightWatch::Step::Kind::wait:
            return DataVerdict::passPeek(0, step.peek);
        case QUICFlightWatch::Step::Kind::pass:
            return QUICFlightWatch::watchedVerdict(datagram.size(), peekSize);
        case QUICFlightWatch::Step::Kind::lost:
            quicFlights_.forget(flow.identifier);
            if (decideLostBytes(flow, app, endpoint, step.reason)) return DataVerdict::drop();
            break;  // paused: decided by its address, and watched on
        case QUICFlightWatch::Step::Kind::decide: {
            const bool blocked = step.name ? recordDecision(flow, app, *step.name, "quic", endpoint)
                                           : decideByAddress(flow, app, endpoint);
            if (blocked) {
                quicFlights_.forget(flow.identifier);
                return DataVerdict::drop();
            }
            break;
        }
    }
    // Allowed, but a new connection from the same socket may name another server: the flow's later
    // long-header datagrams are read for one, every byte shown so far passing.
    quicFlights_.allowed(flow.identifier, step);
    if (step.watched) return QUICFlightWatch::watchedVerdict(datagram.size(), peekSize);
    const uint64_t shown = static_cast<uint64_t>(std::max<int64_t>(offset, 0)) + datagram.size();
    return QUICFlightWatch::watchedVerdict(shown, peekSize).reporting();
}

}  // namespace tovrin
