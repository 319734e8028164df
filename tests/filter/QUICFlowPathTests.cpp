// The flow path of UDP flows to the QUIC port: datagrams a server reads nothing of are let go and
// counted, never held or taken for a flight; a flight the filter cannot read on is dropped; a flow
// the watch let go is read again before it falls back to its address.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/filter/FlowPathFixture.h"

namespace tovrin::test {
namespace {

class QUICFlowPathTest : public FlowPathFixture {
  protected:
    void SetUp() override {
        FlowPathFixture::SetUp();
        block(std::string(blockedName));
        sink.clear();
    }

    // One client's datagrams to the QUIC port, each at its offset.
    struct Client {
        FilterDataProvider& provider;
        FilterFlowRef flow;
        int64_t offset = 0;
        DataVerdict send(const Bytes& datagram) {
            const DataVerdict verdict = provider.handleOutboundData(flow, offset, datagram);
            offset += static_cast<int64_t>(datagram.size());
            return verdict;
        }
        // The verdict of an undecided flow that waits for the datagram after those sent.
        DataVerdict waiting() const { return DataVerdict::passPeek(0, static_cast<uint64_t>(offset) + 1); }
    };
    Client client() {
        return Client{*provider,
                      FilterFlowBuilder().udp().remoteAddress("192.0.2.10", 443).appToken(knownProcess(100, browser)).build()};
    }
    // The last verdict line, none when there is none.
    std::string lastVerdict() const {
        const std::vector<std::string> lines = verdictLines();
        return lines.empty() ? "(none)" : lines.back();
    }
    size_t heldBytes(const Client& c) const {
        const PendingFlowData::Held held = runtime->pending().held(c.flow->identifier);
        return held ? held->bytes.size() : 0;
    }
};

const Bytes whole = cryptoFrame(0, clientHelloNaming(blockedName));
const Bytes head = cryptoFrame(0, helloHead(blockedName));
const Bytes tail = cryptoFrame(helloCut, helloTail(blockedName));

// Datagrams a server reads nothing of are not held and do not count toward the flight's datagrams:
// the Initial after any number of them (within the wait) is read.
TEST_F(QUICFlowPathTest, LetsGoOfDatagramsAServerReadsNothingOf) {
    Client c = client();
    for (int i = 0; i < 20; ++i) {
        const DataVerdict verdict = c.send({0x40, static_cast<uint8_t>(i)});
        EXPECT_EQ(verdict, c.waiting()) << i;
        EXPECT_EQ(heldBytes(c), 0u);
    }
    const Bytes first = padded(initial(head, 0));
    DataVerdict verdict = c.send(first);
    EXPECT_EQ(verdict, c.waiting());
    EXPECT_EQ(heldBytes(c), first.size());
    verdict = c.send(test::reservedVersionPacket(1200));
    EXPECT_EQ(verdict, c.waiting());
    EXPECT_EQ(heldBytes(c), first.size());
    EXPECT_EQ(c.send(padded(initial(tail, 1))), DataVerdict::drop());
    EXPECT_EQ(lastVerdict(), "BLOCK com.example.browser <blocked.example> quic <192.0.2.10> 443");
}

// Past the datagrams it waits through for a flight, a flow that began none is taken for one that
// speaks no QUIC and decided by its address (and watched for a flight later); one whose flight
// began is dropped, for a server may read on.
TEST_F(QUICFlowPathTest, WaitsForAFlightWithinItsBound) {
    const Bytes unread = test::reservedVersionPacket(60);
    {
        Client c = client();
        for (size_t i = 0; i < QUICFlightWatch::maxUnreadDatagrams; ++i) c.send(unread);
        EXPECT_TRUE(takeDecided().empty());
        const DataVerdict verdict = c.send(unread);
        EXPECT_EQ(verdict, watchedQUIC(static_cast<uint64_t>(c.offset)).reporting());
        EXPECT_EQ(lastVerdict(), "allow com.example.browser <-> none <192.0.2.10> 443");
        EXPECT_EQ(c.send(padded(initial(whole, 0))), DataVerdict::drop());
        EXPECT_EQ(lastVerdict(), "BLOCK com.example.browser <blocked.example> quic <192.0.2.10> 443");
    }
    takeDecided();
    {
        Client c = client();
        c.send(padded(initial(head, 0)));
        for (size_t i = 0; i < QUICFlightWatch::maxUnreadDatagrams; ++i) c.send(unread);
        EXPECT_TRUE(takeDecided().empty());
        EXPECT_EQ(c.send(unread), DataVerdict::drop());
        EXPECT_EQ(lastVerdict(), "DROP com.example.browser cap <192.0.2.10> 443");
        EXPECT_EQ(heldBytes(c), 0u);
    }
}

// An undecided flow is shown every datagram in turn: one that comes after a gap follows
// datagrams the filter never saw, which may have carried the flight.
TEST_F(QUICFlowPathTest, DropsAnUndecidedFlowWhoseDatagramsWentByUnseen) {
    Client c = client();
    c.send(padded(initial(head, 0)));
    c.offset += 1200;
    EXPECT_EQ(c.send(padded(initial(tail, 1))), DataVerdict::drop());
    EXPECT_EQ(lastVerdict(), "DROP com.example.browser window <192.0.2.10> 443");
}

// The datagrams of a flight being read that the held-bytes store let go (to make room for other
// flows') are lost: the flow is dropped, undecided or watched, never decided by its address.
TEST_F(QUICFlowPathTest, DropsAFlowWhoseFlightsDatagramsWereLetGo) {
    auto crowdOut = [&] {
        for (size_t i = 0; i < PendingFlowData::maxFlows; ++i) {
            ASSERT_TRUE(runtime->pending().keep({{0x01}, {1}}, UUID::random(), 501));
        }
    };
    {
        Client c = client();
        c.send(padded(initial(head, 0)));
        crowdOut();
        EXPECT_EQ(c.send(padded(initial(tail, 1))), DataVerdict::drop());
        EXPECT_EQ(lastVerdict(), "DROP com.example.browser evicted <192.0.2.10> 443");
    }
    {
        Client c = client();
        c.send(padded(initial(cryptoFrame(0, clientHelloNaming(decoyName)), 0)));
        c.send(padded(initial(head, 0, otherID)));
        crowdOut();
        EXPECT_EQ(c.send(padded(initial(tail, 1, otherID))), DataVerdict::drop());
        EXPECT_EQ(lastVerdict(), "DROP com.example.browser evicted <192.0.2.10> 443");
    }
}

// A flow the watch let go (to make room for others) is read again from its next datagram: a new
// flight in it decides the flow by its name, and only without one does the flow fall back to its
// address, watched again from then on.
TEST_F(QUICFlowPathTest, ReadsAFlowTheWatchLetGoBeforeFallingBackToItsAddress) {
    const Bytes decoy = padded(initial(cryptoFrame(0, clientHelloNaming(decoyName)), 0));
    {
        Client c = client();
        EXPECT_EQ(c.send(decoy), watchedQUIC(decoy.size()).reporting());
        ASSERT_TRUE(runtime->allowedQUIC().forget(c.flow->identifier));
        EXPECT_EQ(c.send(padded(initial(head, 0, otherID))), watchedQUIC(1200));
        EXPECT_EQ(c.send(padded(initial(tail, 1, otherID))), DataVerdict::drop());
        EXPECT_EQ(lastVerdict(), "BLOCK com.example.browser <blocked.example> quic <192.0.2.10> 443");
    }
    {
        Client c = client();
        c.send(decoy);
        ASSERT_TRUE(runtime->allowedQUIC().forget(c.flow->identifier));
        const Bytes handshake = padded(otherLongHeaderPacket(2, 60, QUICInitialKeys::v1Number, serverID));
        EXPECT_EQ(c.send(handshake), watchedQUIC(handshake.size()));
        EXPECT_EQ(lastVerdict(), "allow com.example.browser <-> none <192.0.2.10> 443");
        EXPECT_TRUE(runtime->allowedQUIC().readFlights(c.flow->identifier));
    }
}

// After a Retry a server keeps nothing of the first attempt: the flow is decided by the flight the
// client starts under the Retry's ID, the first attempt's datagrams are let go, and its end, which
// no server reads, decides nothing.
TEST_F(QUICFlowPathTest, LetsARetriedFlightGo) {
    const Bytes decoy = cryptoFrame(0, clientHelloNaming(decoyName));
    Client c = client();
    c.send(padded(initial(head, 0)));
    const Bytes retry = retryPacket(clientID, otherID);
    EXPECT_EQ(provider->handleInboundData(c.flow, 0, retry), watchedQUIC(retry.size()));
    InitialPacket again;
    again.destination = otherID;
    again.token = {0x74, 0x6f, 0x6b, 0x65, 0x6e};
    again.packetNumber = 1;
    again.payload = decoy;
    const DataVerdict decided = c.send(padded(again.protect()));
    EXPECT_EQ(decided, watchedQUIC(static_cast<uint64_t>(c.offset)).reporting());
    EXPECT_EQ(lastVerdict(), "allow com.example.browser <allowed.example> quic <192.0.2.10> 443");
    EXPECT_EQ(heldBytes(c), 0u);
    EXPECT_EQ(c.send(padded(initial(tail, 2))), watchedQUIC(1200));
    EXPECT_EQ(takeDecided().size(), 1u);
}

}  // namespace
}  // namespace tovrin::test
