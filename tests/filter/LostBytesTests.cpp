// Flows whose first bytes the filter lost before it could read their name: they are dropped, never
// decided by their address as if they named nothing, and the drops are told once per interval.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TovrinCore/flow/PendingFlowData.h"
#include "TovrinCore/inspection/TLSClientHelloParser.h"
#include "TovrinCore/inspection/TLSServerHelloParser.h"
#include "tests/filter/FlowPathFixture.h"

namespace tovrin::test {
namespace {

using Decided = FlowEvent::Decided;

class LostBytesTest : public FlowPathFixture {
  protected:
    void SetUp() override {
        FlowPathFixture::SetUp();
        block(std::string(blockedName));
        takeDecided();
        sink.clear();
    }
    FilterFlowRef tlsFlow() {
        return FilterFlowBuilder()
            .remoteAddress("192.0.2.10", 443)
            .appToken(knownProcess(100, browser))
            .build();
    }
    // A flow whose ClientHello's first part was held and then let go by the store: the verdict on
    // the part that completes it.
    DataVerdict splitHelloWithHeadLost(const FilterFlowRef& flow) {
        const std::vector<uint8_t> hello = tlsRecord(clientHelloNaming(blockedName));
        const std::span<const uint8_t> all(hello);
        EXPECT_EQ(provider->handleOutboundData(flow, 0, all.first(helloCut)),
                  DataVerdict::passPeek(0, TLSClientHelloParser::maxStreamSize));
        runtime->pending().discard(flow->identifier);
        return provider->handleOutboundData(flow, helloCut, all.subspan(helloCut));
    }
    // Fills the store with newer flows of the same account until it lets go of every flow it held.
    static void crowdOut(PendingFlowData& store) {
        for (size_t i = 0; i < PendingFlowData::maxFlows; ++i) store.keep({{1}, {1}}, UUID::random(), 501);
    }
    std::vector<std::string> dropLines() const {
        std::vector<std::string> lines;
        for (const std::string& line : errorLines()) {
            if (line.find("dropped unread") != std::string::npos) lines.push_back(line);
        }
        return lines;
    }
};

TEST_F(LostBytesTest, AFlowWhoseHeldBytesWereLetGoIsDroppedNotDecidedByItsAddress) {
    EXPECT_EQ(splitHelloWithHeadLost(tlsFlow()), DataVerdict::drop());
    EXPECT_EQ(verdictLines(), std::vector<std::string>{"DROP com.example.browser evicted <192.0.2.10> 443"});
    // Blocked in the history under its address, with no cause: no rule or list dropped it.
    const std::vector<Decided> decided = takeDecided();
    ASSERT_EQ(decided.size(), 1u);
    EXPECT_TRUE(decided[0].blocked);
    EXPECT_EQ(decided[0].cause, std::nullopt);
    EXPECT_EQ(decided[0].blockedByList, std::nullopt);
    EXPECT_EQ(decided[0].host, "192.0.2.10");
    EXPECT_TRUE(decided[0].hostIsAddress);
    EXPECT_EQ(decided[0].app, browser);

    // While filtering is paused every flow passes, this one too, by its address.
    runtime->pausedUntil().store(clock.now() + 600);
    EXPECT_EQ(splitHelloWithHeadLost(tlsFlow()), DataVerdict::allow().reporting());
    EXPECT_EQ(verdictLines().back(), "allow com.example.browser <-> none <192.0.2.10> 443");
}

// The server's first bytes of a watched TLS flow let go: whether it asked for a second ClientHello,
// and so the name it reads, is not known.
TEST_F(LostBytesTest, AWatchedFlowWhoseServerBytesWereLetGoIsDropped) {
    const FilterFlowRef flow = tlsFlow();
    const std::vector<uint8_t> hello = tlsRecord(clientHelloNaming(decoyName));
    provider->handleOutboundData(flow, 0, hello);
    const std::vector<uint8_t> answer = helloRetryRequest();
    EXPECT_EQ(provider->handleInboundData(flow, 0, std::span(answer).first(20)),
              DataVerdict::passPeek(0, TLSServerHelloParser::maxStreamSize));
    runtime->serverFirstBytes().discard(flow->identifier);
    EXPECT_EQ(provider->handleInboundData(flow, 20, std::span(answer).subspan(20)), DataVerdict::drop());
    EXPECT_EQ(verdictLines(), std::vector<std::string>{"DROP com.example.browser evicted <192.0.2.10> 443"});
    EXPECT_EQ(runtime->pending().held(flow->identifier), nullptr);
}

// A watched TLS flow whose client's or server's bytes the store let go: whether the server asked
// for a second ClientHello, or what the client sent, is no longer known.
TEST_F(LostBytesTest, AWatchedFlowWhoseBytesWereLetGoIsDropped) {
    const std::vector<uint8_t> first = tlsRecord(clientHelloNaming(decoyName));
    const std::vector<uint8_t> second = join({changeCipherSpec(), tlsRecord(clientHelloNaming(blockedName))});
    const std::vector<uint8_t> retry = helloRetryRequest();
    const std::string dropped = "DROP com.example.browser evicted <192.0.2.10> 443";

    // The client's first ClientHello let go before the retry came.
    const FilterFlowRef answered = tlsFlow();
    provider->handleOutboundData(answered, 0, first);
    crowdOut(runtime->pending());
    EXPECT_EQ(provider->handleInboundData(answered, 0, retry), DataVerdict::drop());

    // The retry let go while the second ClientHello was awaited.
    const FilterFlowRef retried = tlsFlow();
    provider->handleOutboundData(retried, 0, first);
    EXPECT_EQ(provider->handleInboundData(retried, 0, retry), DataVerdict::passPeek(retry.size(), 0));
    crowdOut(runtime->serverFirstBytes());
    EXPECT_EQ(provider->handleOutboundData(retried, static_cast<int64_t>(first.size()), second),
              DataVerdict::drop());

    // The client's bytes let go, and its side ended.
    const FilterFlowRef ended = tlsFlow();
    provider->handleOutboundData(ended, 0, first);
    crowdOut(runtime->pending());
    EXPECT_EQ(provider->handleOutboundDataComplete(ended), DataVerdict::drop());
    EXPECT_EQ(verdictLines(), std::vector<std::string>(3, dropped));
}

TEST_F(LostBytesTest, DropsAreToldWhenFirstSeenThenOncePerInterval) {
    splitHelloWithHeadLost(tlsFlow());
    const std::string told =
        "1 flows dropped unread: their held first bytes were let go to make room for other flows'";
    EXPECT_EQ(dropLines(), std::vector<std::string>{told});
    splitHelloWithHeadLost(tlsFlow());
    clock.advance(LostBytesNotice::interval - 1);
    splitHelloWithHeadLost(tlsFlow());
    EXPECT_EQ(dropLines().size(), 1u);
    clock.advance(1);
    splitHelloWithHeadLost(tlsFlow());
    EXPECT_EQ(dropLines(), (std::vector<std::string>{
                               told,
                               "3 flows dropped unread: their held first bytes were let go to make room "
                               "for other flows'"}));
    EXPECT_EQ(verdictLines().size(), 4u);
}

}  // namespace
}  // namespace tovrin::test
