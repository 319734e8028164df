#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "TovrinCore/inspection/ParseOutcome.h"
#include "TovrinCore/inspection/QUICInitialAssembler.h"
#include "TovrinCore/inspection/TLSClientHello.h"

namespace tovrin {

// The first flights of the QUIC connections a client opens from one socket to one server, read as
// the server reads them. A server keeps its connections by Destination Connection ID: a datagram
// addressed to a connection it has (by the client's first ID or the one the server chose) goes to
// that connection, and a client Initial under an ID it does not know, which opens under that ID's
// own keys, makes a new connection whose ClientHello the server reads. So does one after a Retry
// (under the ID the Retry gave), and one that reuses a connection's ID once the server let that ID
// go. Each such flight is read by a QUICInitialAssembler of its own, and every flight counts: a
// client cannot hide a ClientHello behind a half one under another ID, nor behind a flight read
// before.
//
// A reading is a value used by one caller at a time; it is rebuilt from the datagrams a caller
// holds (those that carried a flight still being read), the flights read before and the server's
// answers, so that each call does bounded work.
class QUICFlights {
  public:
    // Flights read at once; one more reaches the limit.
    static constexpr size_t maxFlights = 4;

    // The server's first answer to one flight, which the flight is known by: its first connection
    // ID and the client's own ID.
    struct Answer {
        QUICInitialAssembler::ConnectionID flight;
        QUICInitialAssembler::ConnectionID client;
        QUICInitialAssembler::ServerAnswer answer;
        // Both answer the same flight: a client takes only the first of them.
        bool isForSameFlight(const Answer& other) const {
            return flight == other.flight && client == other.client;
        }
        friend bool operator==(const Answer&, const Answer&) = default;
    };

    struct Flight {
        QUICInitialAssembler reader;
        ParseOutcome<TLSClientHello> outcome = ParseOutcome<TLSClientHello>::needMoreData();
        bool answered = false;
        // Read to its end (a ClientHello or none, a limit), or over by a Retry.
        bool isOver() const { return !outcome.isNeedMoreData() || reader.isRetried(); }
    };

    QUICFlights() = default;
    // A reading that knows the flights read before (whose own datagrams change nothing) and the
    // server's answers noted so far.
    QUICFlights(std::span<const QUICInitialAssembler::ReadFlight> readBefore, std::span<const Answer> answers);

    // Reads one datagram the client sent: the index in flights() of the flight it changed, none
    // when it changed none (a server reads nothing of it, or it belongs to a flight read before).
    std::optional<size_t> consume(std::span<const uint8_t> datagram);

    // The flights begun in this reading, in the order they began.
    const std::vector<Flight>& flights() const { return flights_; }
    // More flights began at once than are read.
    bool tooManyFlights() const { return tooManyFlights_; }

    // The server's first answer to a flight being read that has none yet, in a datagram the server
    // sent; none when the datagram holds no answer a client takes.
    std::optional<Answer> answer(std::span<const uint8_t> datagram) const;
    // Takes an answer for the datagrams that follow: the flight it answers, when it has none yet,
    // and a flight begun later under the same IDs.
    void accept(const Answer& answer);

  private:
    // The flight an answer is for: its first connection ID and the client's own ID.
    static bool answers(const Answer& answer, const QUICInitialAssembler& reader);
    // Makes a new flight of the datagram when an Initial in it opens under its own ID's keys.
    std::optional<size_t> begin(std::span<const uint8_t> datagram, std::span<const uint8_t> id);
    std::optional<size_t> feed(size_t index, std::span<const uint8_t> datagram);

    std::vector<QUICInitialAssembler::ReadFlight> readBefore_;
    std::vector<Answer> answers_;
    std::vector<Flight> flights_;
    bool tooManyFlights_ = false;
};

}  // namespace tovrin
