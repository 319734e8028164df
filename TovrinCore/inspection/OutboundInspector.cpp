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

// What a datagram that changed flight `changed` (none: no flight) told: the flight's name once it
// is read to its end, the reader's limit once too many flights are read at once; needMoreData else.
SNIInspection inspectionOf(const QUICFlights& flights, std::optional<size_t> changed) {
    if (flights.tooManyFlights()) return SNIInspection::limitReached();
    if (!changed) return SNIInspection::needMoreData();
    const QUICFlights::Flight& flight = flights.flights()[*changed];
    return flight.isOver() ? fromClientHello(flight.outcome) : SNIInspection::needMoreData();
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
    return quic(buffer, {}, {});
}

namespace {

// The datagrams of buffer in turn: datagramEnds says where each of the first datagrams ends, and
// whatever follows the last of them is one more. False, having called nothing, when the ends do
// not fit the buffer; each gets the datagram and its index, and stops the walk by returning false.
template <class Each>
bool eachDatagram(std::span<const uint8_t> buffer, std::span<const size_t> datagramEnds, Each&& each) {
    size_t start = 0;
    for (const size_t end : datagramEnds) {
        if (end < start || end > buffer.size()) return false;
        start = end;
    }
    start = 0;
    for (size_t i = 0; i <= datagramEnds.size(); ++i) {
        const size_t end = i < datagramEnds.size() ? datagramEnds[i] : buffer.size();
        // Nothing follows the last datagram the ends name (or there is no datagram at all).
        if (i == datagramEnds.size() && end == start && (i > 0 || buffer.empty())) break;
        if (!each(buffer.subspan(start, end - start), i)) break;
        start = end;
    }
    return true;
}

// A reading of what is held: the flights of its datagrams, and the flight each datagram changed.
struct HeldReading {
    QUICFlights flights;
    std::vector<std::optional<size_t>> changedFlight;
    bool fits = true;
};

HeldReading readHeld(const OutboundInspector::QUICHeld& held) {
    HeldReading reading{QUICFlights(held.readBefore, held.answers), {}, true};
    reading.fits = eachDatagram(held.datagrams, held.ends, [&](std::span<const uint8_t> datagram, size_t) {
        reading.changedFlight.push_back(reading.flights.consume(datagram));
        return true;
    });
    return reading;
}

}  // namespace

SNIInspection OutboundInspector::quic(std::span<const uint8_t> buffer, std::span<const size_t> datagramEnds,
                                      std::span<const QUICFlights::Answer> answers) {
    if (buffer.size() > maxQUICBytes) return SNIInspection::notFound();
    QUICFlights flights({}, answers);
    SNIInspection inspection = SNIInspection::needMoreData();
    const bool fits = eachDatagram(buffer, datagramEnds, [&](std::span<const uint8_t> datagram, size_t) {
        inspection = inspectionOf(flights, flights.consume(datagram));
        return inspection.kind() == SNIInspection::Kind::needMoreData;
    });
    return fits ? inspection : SNIInspection::notFound();
}

OutboundInspector::QUICStep OutboundInspector::readQUIC(const QUICHeld& held, std::span<const uint8_t> datagram) {
    HeldReading reading = readHeld(held);
    QUICStep step;
    if (!reading.fits) {
        step.inspection = SNIInspection::notFound();
        return step;
    }
    const std::optional<size_t> changed = reading.flights.consume(datagram);
    step.changed = changed.has_value();
    reading.changedFlight.push_back(changed);
    const std::vector<QUICFlights::Flight>& flights = reading.flights.flights();
    step.inspection = inspectionOf(reading.flights, changed);
    // What stays held: the datagrams of the flights still being read.
    eachDatagram(held.datagrams, held.ends, [&](std::span<const uint8_t> bytes, size_t index) {
        const std::optional<size_t> flight = reading.changedFlight[index];
        if (flight && !flights[*flight].isOver()) {
            step.datagrams.insert(step.datagrams.end(), bytes.begin(), bytes.end());
            step.ends.push_back(step.datagrams.size());
        }
        return true;
    });
    if (changed && !flights[*changed].isOver()) {
        step.datagrams.insert(step.datagrams.end(), datagram.begin(), datagram.end());
        step.ends.push_back(step.datagrams.size());
    }
    for (const QUICFlights::Flight& flight : flights) {
        if (!flight.isOver()) {
            ++step.beingRead;
        } else if (auto read = flight.reader.readFlight()) {
            step.over.push_back(std::move(*read));
        }
    }
    // A flight still read that needs more than a reading holds reached the reader's limit.
    if (step.inspection.kind() == SNIInspection::Kind::needMoreData &&
        (step.datagrams.size() > maxQUICBytes || step.ends.size() > maxQUICDatagrams)) {
        step.inspection = SNIInspection::limitReached();
    }
    return step;
}

std::optional<QUICFlights::Answer> OutboundInspector::quicAnswer(const QUICHeld& held,
                                                                 std::span<const uint8_t> inbound) {
    const HeldReading reading = readHeld(held);
    if (!reading.fits) return std::nullopt;
    return reading.flights.answer(inbound);
}

}  // namespace tovrin
