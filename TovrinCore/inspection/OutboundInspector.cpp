#include "TovrinCore/inspection/OutboundInspector.h"

#include "TovrinCore/inspection/HTTPHostParser.h"
#include "TovrinCore/inspection/QUICInitialAssembler.h"
#include "TovrinCore/inspection/TLSClientHelloParser.h"

namespace tovrin {
namespace {

// A ClientHello without a server name, or bytes that are not one, leave nothing to find.
SNIInspection fromClientHello(const ParseOutcome<TLSClientHello>& outcome) {
    if (outcome.isNeedMoreData()) return SNIInspection::needMoreData();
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
    return SNIInspection::notFound();
}

SNIInspection OutboundInspector::quic(std::span<const uint8_t> buffer) {
    return quic(buffer, {});
}

SNIInspection OutboundInspector::quic(std::span<const uint8_t> buffer, std::span<const size_t> datagramEnds) {
    if (buffer.size() > maxQUICBytes) return SNIInspection::notFound();
    QUICInitialAssembler assembler;
    size_t start = 0;
    ParseOutcome<TLSClientHello> outcome = ParseOutcome<TLSClientHello>::needMoreData();
    for (size_t i = 0; i <= datagramEnds.size(); ++i) {
        const size_t end = i < datagramEnds.size() ? datagramEnds[i] : buffer.size();
        if (end < start || end > buffer.size()) return SNIInspection::notFound();
        // Nothing follows the last datagram the ends name.
        if (i == datagramEnds.size() && end == start && i > 0) break;
        outcome = assembler.consume(buffer.subspan(start, end - start));
        if (!outcome.isNeedMoreData()) break;
        start = end;
    }
    return fromClientHello(outcome);
}

}  // namespace tovrin
