#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "TovrinCore/inspection/QUICFlights.h"
#include "TovrinCore/inspection/QUICInitialAssembler.h"
#include "TovrinCore/inspection/SNIInspection.h"

namespace tovrin {

// The filter's one entry for the server name a flow's first outbound bytes carry: it runs the
// matching wire reader over all bytes gathered so far and folds the reader's outcome into what the
// filter acts on. Stateless.
struct OutboundInspector {
    // A UDP buffer longer than this is not inspected: a client's Initial flight fits well within it.
    static constexpr size_t maxQUICBytes = 12000;

    // The TLS ClientHello of a TCP stream.
    static SNIInspection tls(std::span<const uint8_t> stream);
    // The Host header of an HTTP/1 request on a TCP stream.
    static SNIInspection http(std::span<const uint8_t> stream);
    // The ClientHello of a QUIC client's Initial packets, the flow's outbound bytes read as one
    // datagram.
    static SNIInspection quic(std::span<const uint8_t> buffer);
    // The same over a UDP flow's outbound datagrams, joined in buffer: datagramEnds says where each
    // of the first datagrams ends, in rising order, and whatever follows the last of them is read as
    // one more datagram. They are read in turn as a server reads them (QUICFlights), with the
    // server's answers noted so far; the first flight read to its end tells the name (or that the
    // reader's limits were reached), needMoreData while none is.
    static SNIInspection quic(std::span<const uint8_t> buffer, std::span<const size_t> datagramEnds,
                              std::span<const QUICFlights::Answer> answers = {});

    // Held datagrams past these are more than a reading holds: the flight is given up at the
    // reader's limit. Only datagrams that carry a flight are held, and each is at least as long as a
    // client must pad its Initials to.
    static constexpr size_t maxQUICDatagrams = maxQUICBytes / QUICInitialAssembler::minInitialDatagramSize;

    // What a UDP flow to the QUIC port keeps between its datagrams while flights of it are read: the
    // datagrams of the flights still being read, joined, and where each ends; the server's answers;
    // the flights read before.
    struct QUICHeld {
        std::span<const uint8_t> datagrams;
        std::span<const size_t> ends;
        std::span<const QUICFlights::Answer> answers;
        std::span<const QUICInitialAssembler::ReadFlight> readBefore;
    };
    // A QUIC flow's reading after one more datagram of the client.
    struct QUICStep {
        // The flight the datagram changed: its name once it is read to its end (found, notFound or
        // limitReached); needMoreData while it is read on, or when the datagram changed no flight.
        // limitReached too when the held datagrams pass the reader's limits or too many flights are
        // read at once.
        SNIInspection inspection = SNIInspection::needMoreData();
        // The datagram changed a flight: it is held for as long as that flight is read.
        bool changed = false;
        // What to hold from now on: the datagrams of the flights still being read.
        std::vector<uint8_t> datagrams;
        std::vector<size_t> ends;
        // Flights found over in this reading (read to their end, or over by a Retry), as later
        // readings know them.
        std::vector<QUICInitialAssembler::ReadFlight> over;
        // Flights still being read.
        size_t beingRead = 0;
    };
    static QUICStep readQUIC(const QUICHeld& held, std::span<const uint8_t> datagram);
    // The server's first answer to a flight being read, in a datagram the server sent.
    static std::optional<QUICFlights::Answer> quicAnswer(const QUICHeld& held, std::span<const uint8_t> inbound);
};

}  // namespace tovrin
