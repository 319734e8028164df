#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TovrinCore/inspection/OutboundInspector.h"
#include "TovrinCore/inspection/QUICFlights.h"
#include "tests/inspection/OutcomePrinters.h"
#include "tests/support/FirstBytesEvasions.h"

namespace tovrin {
namespace {

using test::Bytes;
using test::clientID;
using test::cryptoFrame;
using test::initial;
using test::otherID;
using test::padded;
using test::serverID;

const Bytes whole = cryptoFrame(0, test::clientHelloNaming(test::blockedName));
const Bytes head = cryptoFrame(0, test::helloHead(test::blockedName));
const Bytes tail = cryptoFrame(test::helloCut, test::helloTail(test::blockedName));

std::string nameOf(const QUICFlights::Flight& flight) {
    return flight.outcome.isParsed() && flight.outcome.value()->serverName ? *flight.outcome.value()->serverName : "";
}

// Each connection ID a client opens a connection under is a flight of its own, read in turn: the
// datagrams of one never complete another's, and a flight's own datagrams go on changing only it.
TEST(QUICFlights, ReadsEachConnectionAsAFlightOfItsOwn) {
    QUICFlights flights;
    EXPECT_EQ(flights.consume(padded(initial(head, 0))), 0u);
    EXPECT_EQ(flights.consume(padded(initial(whole, 0, otherID))), 1u);
    ASSERT_EQ(flights.flights().size(), 2u);
    EXPECT_FALSE(flights.flights()[0].isOver());
    EXPECT_TRUE(flights.flights()[1].isOver());
    EXPECT_EQ(nameOf(flights.flights()[1]), test::blockedName);
    // The second flight read, its own Initial again changes nothing; the first goes on.
    EXPECT_EQ(flights.consume(padded(initial(whole, 1, otherID))), std::nullopt);
    EXPECT_EQ(flights.consume(padded(initial(tail, 1))), 0u);
    EXPECT_EQ(nameOf(flights.flights()[0]), test::blockedName);
    // Datagrams a server reads nothing of change none.
    EXPECT_EQ(flights.consume(Bytes{0x41, 0x00}), std::nullopt);
    EXPECT_EQ(flights.consume(test::reservedVersionPacket(1200)), std::nullopt);

    // Past the flights read at once, the reading reached its limit.
    QUICFlights many;
    for (uint8_t i = 0; i <= QUICFlights::maxFlights; ++i) {
        many.consume(padded(initial(head, 0, Bytes{0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, i})));
    }
    EXPECT_TRUE(many.tooManyFlights());
}

// The server's first answer holds for the flight it answers, known by its first connection ID and
// the client's own ID: a Retry ends that flight, and its own datagrams change nothing after it,
// while the client's new flight under the Retry's ID is read with the answer to it.
TEST(QUICFlights, TakesTheServersFirstAnswerToEachFlight) {
    QUICFlights flights;
    EXPECT_EQ(flights.consume(padded(initial(head, 0))), 0u);
    const auto retry = flights.answer(test::retryPacket(clientID, otherID));
    ASSERT_TRUE(retry);
    EXPECT_EQ(retry->answer.kind, QUICInitialAssembler::ServerAnswer::Kind::retry);
    flights.accept(*retry);
    EXPECT_TRUE(flights.flights()[0].isOver());
    EXPECT_EQ(flights.answer(test::serverInitial(serverID)), std::nullopt) << "answered already";
    EXPECT_EQ(flights.consume(padded(initial(tail, 1))), std::nullopt);

    test::InitialPacket again;
    again.destination = otherID;
    again.token = {1, 2, 3};
    again.packetNumber = 1;
    again.payload = head;
    EXPECT_EQ(flights.consume(padded(again.protect())), 1u);
    const auto chose = flights.answer(test::serverInitial(serverID, otherID));
    ASSERT_TRUE(chose);
    EXPECT_EQ(chose->flight, QUICInitialAssembler::ConnectionID(otherID.begin(), otherID.end()));
    flights.accept(*chose);
    // A later Initial of the server to that flight is no answer.
    EXPECT_EQ(flights.answer(test::serverInitial(otherID, otherID)), std::nullopt);
    test::InitialPacket end = again;
    end.destination = serverID;
    end.keysFrom = otherID;
    end.packetNumber = 2;
    end.payload = tail;
    EXPECT_EQ(flights.consume(padded(end.protect())), 1u);
    EXPECT_EQ(nameOf(flights.flights()[1]), test::blockedName);

    // Answers noted before are taken by a reading rebuilt from the held datagrams.
    QUICFlights rebuilt({}, std::vector<QUICFlights::Answer>{*retry, *chose});
    EXPECT_EQ(rebuilt.consume(padded(initial(head, 0))), 0u);
    EXPECT_TRUE(rebuilt.flights()[0].isOver());
    EXPECT_EQ(rebuilt.consume(padded(again.protect())), 1u);
    EXPECT_EQ(rebuilt.consume(padded(end.protect())), 1u);
    EXPECT_EQ(nameOf(rebuilt.flights()[1]), test::blockedName);
}

// A flight read before is known by its IDs: its own later datagrams (a retransmission, an
// acknowledgement under the ID the server chose) change nothing, while a new connection reusing its
// ID, which a server that let that ID go reads as new (a packet number read before, another client
// ID), is a flight of its own.
TEST(QUICFlights, TellsAFlightReadBeforeFromANewConnectionUnderItsID) {
    QUICFlights first;
    first.consume(padded(initial(cryptoFrame(0, test::helloHead(test::decoyName)), 0)));
    const auto chose = first.answer(test::serverInitial(serverID));
    ASSERT_TRUE(chose);
    first.accept(*chose);
    first.consume(padded(initial(cryptoFrame(test::helloCut, test::helloTail(test::decoyName)), 1, serverID, clientID)));
    ASSERT_TRUE(first.flights()[0].isOver());
    const auto read = first.flights()[0].reader.readFlight();
    ASSERT_TRUE(read);
    const std::vector<QUICInitialAssembler::ReadFlight> before = {*read};

    QUICFlights later(before, {});
    EXPECT_EQ(later.consume(padded(initial(cryptoFrame(0, test::helloHead(test::decoyName)), 2))), std::nullopt);
    EXPECT_EQ(later.consume(padded(initial(test::ackFrame(0), 3, serverID, clientID))), std::nullopt);
    EXPECT_TRUE(later.flights().empty());

    test::InitialPacket reused;
    reused.destination = clientID;
    reused.source = {0x5a, 0x5b};
    reused.payload = whole;
    EXPECT_EQ(later.consume(padded(reused.protect())), 0u);
    EXPECT_EQ(nameOf(later.flights()[0]), test::blockedName);
    // The same client ID with a packet number read before is another connection too.
    QUICFlights again(before, {});
    EXPECT_EQ(again.consume(padded(initial(whole, 0))), 0u);
    EXPECT_EQ(nameOf(again.flights()[0]), test::blockedName);
}

// The flow path's reading: the datagrams of the flights still read are what is held next, those of
// a flight read to its end or ended by a Retry are let go, and the flights over are known after.
TEST(QUICFlights, HoldsOnlyTheDatagramsOfFlightsStillRead) {
    const Bytes first = padded(initial(head, 0));
    auto step = OutboundInspector::readQUIC({}, first);
    EXPECT_TRUE(step.changed);
    EXPECT_EQ(step.inspection, SNIInspection::needMoreData());
    EXPECT_EQ(step.datagrams, first);
    EXPECT_EQ(step.ends, (std::vector<size_t>{first.size()}));

    const Bytes unread = test::reservedVersionPacket(60);
    auto nothing = OutboundInspector::readQUIC({step.datagrams, step.ends, {}, {}}, unread);
    EXPECT_FALSE(nothing.changed);
    EXPECT_EQ(nothing.datagrams, first);

    const Bytes other = padded(initial(whole, 0, otherID));
    auto decided = OutboundInspector::readQUIC({step.datagrams, step.ends, {}, {}}, other);
    EXPECT_EQ(decided.inspection, SNIInspection::found(std::string(test::blockedName), false));
    EXPECT_EQ(decided.datagrams, first) << "the first flight is still read";
    EXPECT_EQ(decided.beingRead, 1u);
    ASSERT_EQ(decided.over.size(), 1u);

    // Once the server retried the first flight, nothing of it is held any more.
    const auto retry = OutboundInspector::quicAnswer({step.datagrams, step.ends, {}, {}},
                                                     test::retryPacket(clientID, otherID));
    ASSERT_TRUE(retry);
    const std::vector<QUICFlights::Answer> answers = {*retry};
    auto after = OutboundInspector::readQUIC({step.datagrams, step.ends, answers, {}}, other);
    EXPECT_EQ(after.inspection, SNIInspection::found(std::string(test::blockedName), false));
    EXPECT_TRUE(after.datagrams.empty());
    EXPECT_EQ(after.beingRead, 0u);
    EXPECT_EQ(after.over.size(), 2u);
}

}  // namespace
}  // namespace tovrin
