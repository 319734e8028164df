/*
 * Decides, for each datagram the server sends, whether to peek at the next one. The inspector
 * looks for the server's chosen connection ID against the client's held datagrams, and the pending
 * data records each look. Peeking stops once the ID is found or maxServerDatagrams are spent.
 */
#include "TovrinFilter/QUICServerInitialReader.h"

#include "TovrinCore/inspection/OutboundInspector.h"

namespace tovrin {

DataVerdict QUICServerInitialReader::read(PendingFlowData& pending, const UUID& flow,
                                          std::span<const uint8_t> datagram, uint64_t peekSize) {
    const uint64_t passed = datagram.size();
    const PendingFlowData::Held held = pending.held(flow);
    // If nothing is held, an ID was already noted or the count is spent, the datagram passes and
    // nothing more is peeked.
    if (!held || held->serverConnectionID || held->serverDatagrams >= maxServerDatagrams) {
        return DataVerdict::passPeek(passed, 0);
    }
    const std::optional<std::vector<uint8_t>> chosen =
        OutboundInspector::quicServerConnectionID(held->bytes, held->chunkEnds, datagram);
    std::optional<std::span<const uint8_t>> noted;
    if (chosen) noted = *chosen;
    if (!pending.noteServerDatagram(flow, noted)) return DataVerdict::passPeek(passed, 0);
    // Only the server's first Initial moves the client: once it is found nothing more is read.
    const bool more = !chosen && held->serverDatagrams + 1 < maxServerDatagrams;
    return DataVerdict::passPeek(passed, more ? peekSize : 0);
}

}  // namespace tovrin
