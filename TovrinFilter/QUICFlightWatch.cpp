#include "TovrinFilter/QUICFlightWatch.h"

#include <algorithm>
#include <utility>

#include "TovrinCore/inspection/OutboundInspector.h"

namespace tovrin {

namespace {

QUICFlightWatch::Step lost(LostBytesNotice::Reason reason) {
    QUICFlightWatch::Step step;
    step.kind = QUICFlightWatch::Step::Kind::lost;
    step.reason = reason;
    return step;
}

QUICFlightWatch::Step decide(std::optional<std::string> name, bool watched,
                             std::vector<AllowedQUICFlows::ReadFlight> read = {}) {
    QUICFlightWatch::Step step;
    step.kind = QUICFlightWatch::Step::Kind::decide;
    step.name = std::move(name);
    step.watched = watched;
    step.read = std::move(read);
    return step;
}

// An undecided flow waits for its next datagram; an allowed one lets it pass.
QUICFlightWatch::Step goOn(bool undecided, uint64_t end) {
    QUICFlightWatch::Step step;
    step.kind = undecided ? QUICFlightWatch::Step::Kind::wait : QUICFlightWatch::Step::Kind::pass;
    step.peek = end + 1;
    return step;
}

}  // namespace

DataVerdict QUICFlightWatch::watchedVerdict(uint64_t pass, uint64_t peekSize) {
    return DataVerdict::passPeek(pass, peekSize).showingOnlyDatagrams(longHeaderBit, longHeaderBit);
}

QUICFlightWatch::Step QUICFlightWatch::clientDatagram(const UUID& flow, uint32_t owner, int64_t offset,
                                                      std::span<const uint8_t> datagram) {
    std::optional<std::vector<AllowedQUICFlows::ReadFlight>> read = watched_.readFlights(flow);
    const PendingFlowData::Held held = pending_.held(flow);
    // The store let go of the datagrams of a flight being read (undecided or watched) to make room.
    if (!held && pending_.evicted(flow)) return lost(LostBytesNotice::Reason::evicted);
    const uint64_t start = static_cast<uint64_t>(std::max<int64_t>(offset, 0));
    const uint64_t end = start + datagram.size();
    // Undecided from the first datagram until a decision: every datagram is shown and counted, and
    // one held is kept for the flow. A later datagram of a flow neither watched nor held was
    // allowed once and let go by the watch: it is watched again, and read as a possible first
    // flight before the flow falls back to its address.
    const bool undecided = !read && (offset <= 0 || held);
    const bool letGo = !read && !undecided;
    if (letGo) {
        watched_.watch(flow, {});
        read.emplace();
    }
    if (undecided && held && start != held->bytes.size() + held->unheldBytes) {
        // Datagrams went by unseen: what they carried is not known.
        return lost(LostBytesNotice::Reason::window);
    }

    OutboundInspector::QUICHeld current;
    if (held) {
        current.datagrams = held->bytes;
        current.ends = held->chunkEnds;
        current.answers = held->serverAnswers;
    }
    if (read) current.readBefore = *read;
    OutboundInspector::QUICStep step = OutboundInspector::readQUIC(current, datagram);
    if (step.inspection.kind() == SNIInspection::Kind::limitReached) return lost(LostBytesNotice::Reason::cap);
    if (!undecided && !step.over.empty()) watched_.watch(flow, step.over);

    PendingFlowData::Gathered next;
    next.bytes = std::move(step.datagrams);
    next.chunkEnds = std::move(step.ends);
    if (held) {
        next.serverDatagrams = held->serverDatagrams;
        next.serverAnswers = held->serverAnswers;
        next.unheldDatagrams = held->unheldDatagrams;
    }
    next.unheldBytes = end - std::min<uint64_t>(end, next.bytes.size());

    if (step.changed && step.inspection.kind() != SNIInspection::Kind::needMoreData) {
        // A flight read to its end decides the flow; the others go on being read.
        next.unheldDatagrams = 0;
        if (step.beingRead > 0) {
            if (!pending_.keep(next, flow, owner)) return lost(LostBytesNotice::Reason::cap);
        } else if (held) {
            pending_.discard(flow);
        }
        std::optional<std::string> name;
        if (step.inspection.isFound()) name = step.inspection.name();
        return decide(std::move(name), !undecided, std::move(step.over));
    }
    if (step.changed) {
        if (!pending_.keep(next, flow, owner)) return lost(LostBytesNotice::Reason::cap);
        return goOn(undecided, end);
    }
    // The datagram changed no flight.
    if (letGo) {
        // No new flight in the datagram of a flow the watch had let go: decided again by its address.
        return decide(std::nullopt, true);
    }
    if (step.beingRead == 0 && !undecided) {
        // Nothing of an allowed flow is read any more: its bytes go.
        if (held) pending_.discard(flow);
        return goOn(false, end);
    }
    if (++next.unheldDatagrams > maxUnreadDatagrams) {
        if (step.beingRead > 0) return lost(LostBytesNotice::Reason::cap);
        // No QUIC flight in all these: the flow is decided by its address, and stays watched.
        pending_.discard(flow);
        return decide(std::nullopt, false);
    }
    // A flight is still read, or the flow is undecided: what it held stays, with the count.
    if (!pending_.keep(next, flow, owner)) return lost(LostBytesNotice::Reason::cap);
    return goOn(undecided, end);
}

DataVerdict QUICFlightWatch::serverDatagram(const UUID& flow, std::span<const uint8_t> datagram,
                                            uint64_t peekSize) {
    const DataVerdict passing = watchedVerdict(datagram.size(), peekSize);
    const PendingFlowData::Held held = pending_.held(flow);
    if (!held || held->chunkEnds.empty() || held->serverDatagrams >= maxServerDatagrams) return passing;
    const std::optional<std::vector<AllowedQUICFlows::ReadFlight>> read = watched_.readFlights(flow);
    OutboundInspector::QUICHeld current{held->bytes, held->chunkEnds, held->serverAnswers, {}};
    if (read) current.readBefore = *read;
    pending_.noteServerDatagram(flow, OutboundInspector::quicAnswer(current, datagram));
    return passing;
}

void QUICFlightWatch::allowed(const UUID& flow, const Step& decided) {
    watched_.watch(flow, decided.read);
}

bool QUICFlightWatch::forget(const UUID& flow) {
    const bool watched = watched_.forget(flow);
    pending_.discard(flow);
    return watched;
}

}  // namespace tovrin
