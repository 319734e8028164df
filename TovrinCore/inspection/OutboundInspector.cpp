#include "TovrinCore/inspection/OutboundInspector.h"

#include "TovrinCore/inspection/HTTPHostParser.h"
#include "TovrinCore/inspection/QUICInitialAssembler.h"
#include "TovrinCore/inspection/TLSClientHelloParser.h"

namespace tovrin {
namespace {

// A ClientHello without a server name, or bytes that are not one, leave nothing to find.
SNIInspection fromClientHello(const ParseOutcome<TLSClientHello>& outcome) {
    if (outcome.isNeedMoreData()) return SNIInspection::needMoreData();
    if (outcome.isLimitReached()) return SNIInspection::limitReached();
    if (outcome.isParsed() && outcome.value()->serverName) {
        return SNIInspection::found(*outcome.value()->serverName, outcome.value()->hasEncryptedClientHello);
    }
    return SNIInspection::notFound();
}

}  // namespace

SNIInspection OutboundInspector::tls(std::span<const uint8_t> stream) {
    return fromClientHello(TLSClientHelloParser::parse(stream));
}

SNIInspection OutboundInspector::http(std::span<const uint8_t> stream) {
    const auto outcome = HTTPHostParser::parse(stream);
    if (outcome.isParsed()) return SNIInspection::found(*outcome.value(), false);
    if (outcome.isNeedMoreData()) return SNIInspection::needMoreData();
    if (outcome.isLimitReached()) return SNIInspection::limitReached();
    return SNIInspection::notFound();
}

SNIInspection OutboundInspector::quic(std::span<const uint8_t> buffer) {
    return quic(buffer, {});
}

namespace {

// Feeds the datagrams of buffer to assembler in turn, until one is not needMoreData: datagramEnds
// says where each of the first datagrams ends, and whatever follows the last of them is one more.
// None when the ends do not fit the buffer.
std::optional<ParseOutcome<TLSClientHello>> readDatagrams(QUICInitialAssembler& assembler,
                                                          std::span<const uint8_t> buffer,
                                                          std::span<const size_t> datagramEnds) {
    size_t start = 0;
    ParseOutcome<TLSClientHello> outcome = ParseOutcome<TLSClientHello>::needMoreData();
    for (size_t i = 0; i <= datagramEnds.size(); ++i) {
        const size_t end = i < datagramEnds.size() ? datagramEnds[i] : buffer.size();
        if (end < start || end > buffer.size()) return std::nullopt;
        // Nothing follows the last datagram the ends name.
        if (i == datagramEnds.size() && end == start && i > 0) break;
        outcome = assembler.consume(buffer.subspan(start, end - start));
        if (!outcome.isNeedMoreData()) break;
        start = end;
    }
    return outcome;
}

}  // namespace

SNIInspection OutboundInspector::quic(std::span<const uint8_t> buffer, std::span<const size_t> datagramEnds,
                                      std::optional<std::span<const uint8_t>> serverConnectionID) {
    return readQUIC(buffer, datagramEnds, serverConnectionID).inspection;
}

OutboundInspector::QUICReading OutboundInspector::readQUIC(
    std::span<const uint8_t> buffer, std::span<const size_t> datagramEnds,
    std::optional<std::span<const uint8_t>> serverConnectionID) {
    if (buffer.size() > maxQUICBytes) return {SNIInspection::notFound(), std::nullopt};
    QUICInitialAssembler assembler;
    if (serverConnectionID) assembler.acceptServerConnectionID(*serverConnectionID);
    const auto outcome = readDatagrams(assembler, buffer, datagramEnds);
    const auto id = assembler.connectionID();
    return {outcome ? fromClientHello(*outcome) : SNIInspection::notFound(),
            id ? std::optional<std::vector<uint8_t>>(std::in_place, id->begin(), id->end()) : std::nullopt};
}

std::optional<std::vector<uint8_t>> OutboundInspector::quicServerConnectionID(
    std::span<const uint8_t> buffer, std::span<const size_t> datagramEnds, std::span<const uint8_t> inbound) {
    if (buffer.size() > maxQUICBytes) return std::nullopt;
    QUICInitialAssembler assembler;
    if (!readDatagrams(assembler, buffer, datagramEnds)) return std::nullopt;
    return assembler.serverConnectionID(inbound);
}

}  // namespace tovrin
