#include "TovrinCore/inspection/QUICFlights.h"

#include <algorithm>

namespace tovrin {

QUICFlights::QUICFlights(std::span<const QUICInitialAssembler::ReadFlight> readBefore,
                         std::span<const Answer> answers)
    : readBefore_(readBefore.begin(), readBefore.end()), answers_(answers.begin(), answers.end()) {}

std::optional<size_t> QUICFlights::consume(std::span<const uint8_t> datagram) {
    const std::optional<QUICInitialAssembler::ConnectionID> id = QUICInitialAssembler::firstConnectionID(datagram);
    if (!id) return std::nullopt;

    // Addressed to a flight being read: that flight's, whatever it holds.
    for (size_t i = 0; i < flights_.size(); ++i) {
        if (!flights_[i].isOver() && flights_[i].reader.isAddressedTo(*id)) return feed(i, datagram);
    }
    // Addressed to a flight read before: its own (a retransmission, an acknowledgement) changes
    // nothing, and only another connection under its ID is read, as a new flight.
    bool underReadID = false;
    // (The ID the server chose stays the server's own: a new connection never comes under it.)
    auto ownTo = [&](const QUICInitialAssembler::ReadFlight& read) {
        if (read.serverChosen && std::ranges::equal(*read.serverChosen, *id)) {
            underReadID = true;
            return true;
        }
        if (!std::ranges::equal(read.connectionID, *id)) return false;
        underReadID = true;
        return !QUICInitialAssembler::startsAnotherConnection(read, datagram);
    };
    for (const Flight& flight : flights_) {
        if (const auto read = flight.reader.readFlight(); read && flight.isOver() && ownTo(*read)) return std::nullopt;
    }
    for (const QUICInitialAssembler::ReadFlight& read : readBefore_) {
        if (ownTo(read)) return std::nullopt;
    }
    if (const std::optional<size_t> begun = begin(datagram, *id)) return begun;
    if (underReadID) return std::nullopt;
    // Under an ID no flight is known by: data of a flight being read under an ID its server may
    // have chosen, which that flight's reader weighs.
    for (size_t i = 0; i < flights_.size(); ++i) {
        if (flights_[i].isOver()) continue;
        if (const std::optional<size_t> changed = feed(i, datagram)) return changed;
    }
    return std::nullopt;
}

std::optional<size_t> QUICFlights::begin(std::span<const uint8_t> datagram, std::span<const uint8_t> id) {
    Flight flight;
    flight.outcome = flight.reader.consume(datagram);
    const auto opened = flight.reader.connectionID();
    if (!opened || !std::ranges::equal(*opened, id)) return std::nullopt;
    const size_t beingRead =
        static_cast<size_t>(std::ranges::count_if(flights_, [](const Flight& f) { return !f.isOver(); }));
    if (beingRead >= maxFlights) {
        tooManyFlights_ = true;
        return std::nullopt;
    }
    // The server's answer, noted when its datagram came, holds for the datagrams after this one.
    for (const Answer& noted : answers_) {
        if (answers(noted, flight.reader)) {
            flight.reader.acceptServerAnswer(noted.answer);
            flight.answered = true;
            break;
        }
    }
    flights_.push_back(std::move(flight));
    return flights_.size() - 1;
}

std::optional<size_t> QUICFlights::feed(size_t index, std::span<const uint8_t> datagram) {
    Flight& flight = flights_[index];
    const int before = flight.reader.datagramsRead();
    flight.outcome = flight.reader.consume(datagram);
    if (flight.reader.datagramsRead() == before) return std::nullopt;
    return index;
}

bool QUICFlights::answers(const Answer& answer, const QUICInitialAssembler& reader) {
    const auto id = reader.connectionID();
    const auto client = reader.sourceConnectionID();
    return id && client && std::ranges::equal(answer.flight, *id) && std::ranges::equal(answer.client, *client);
}

void QUICFlights::accept(const Answer& answer) {
    const auto sameFlight = [&](const Answer& noted) { return noted.isForSameFlight(answer); };
    if (std::ranges::any_of(answers_, sameFlight)) return;
    answers_.push_back(answer);
    for (Flight& flight : flights_) {
        if (!flight.isOver() && !flight.answered && answers(answer, flight.reader)) {
            flight.reader.acceptServerAnswer(answer.answer);
            flight.answered = true;
            return;
        }
    }
}

std::optional<QUICFlights::Answer> QUICFlights::answer(std::span<const uint8_t> datagram) const {
    for (const Flight& flight : flights_) {
        if (flight.isOver() || flight.answered) continue;
        if (auto answer = flight.reader.serverAnswer(datagram)) {
            const auto id = *flight.reader.connectionID();
            const auto client = *flight.reader.sourceConnectionID();
            return Answer{{id.begin(), id.end()}, {client.begin(), client.end()}, std::move(*answer)};
        }
    }
    return std::nullopt;
}

}  // namespace tovrin
