#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "TovrinCore/inspection/TLSClientHelloParser.h"
#include "TovrinCore/inspection/TLSServerHelloParser.h"
#include "TovrinCore/values/SystemApps.h"
#include "TovrinPlatform/replay/CaptureFile.h"
#include "TovrinPlatform/replay/CaptureReplayHost.h"
#include "TovrinPlatform/testing/CaptureFileWriter.h"
#include "TovrinPlatform/testing/PacketBuilder.h"
#include "TovrinPlatform/testing/TCPConversation.h"
#include "TovrinPlatform/testing/TemporaryFolder.h"
#include "tests/filter/FlowPathFixture.h"
#include "tests/inspection/Hex.h"
#include "tests/inspection/WireBytes.h"
#include "tests/support/FirstBytesEvasions.h"

namespace tovrin::test {
namespace {

using Decided = FlowEvent::Decided;

// What a flow whose TLS ClientHello is not yet whole asks to be shown: the rest of the reader's
// window, as it comes.
constexpr uint64_t tlsWindow = TLSClientHelloParser::maxStreamSize;

class FlowPathTest : public FlowPathFixture {
  protected:
    // A flow of a cached app to an address with no name, over TCP (so it is peeked).
    FilterFlowRef peekedFlow(std::string_view address = "192.0.2.10", uint16_t port = 443, bool udp = false) {
        FilterFlowBuilder builder;
        if (udp) builder.udp();
        return builder.remoteAddress(address, port).appToken(knownProcess(100, browser)).build();
    }
    NewFlowVerdict newFlow(const FilterFlowRef& flow) { return host.handNewFlow(*provider, flow); }
    // A DNS answer read from a resolver flow. Nothing else runs before the next flow: its client
    // may connect as soon as the answer passes, and the name must be known by then.
    DataVerdict answer(const std::vector<uint8_t>& message) {
        return provider->handleInboundData(FilterFlowBuilder().udp().build(), 0,
                                           std::span<const uint8_t>(message));
    }
    static std::vector<uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }
};

// Identity lookups and their time-out.

TEST_F(FlowPathTest, APausedFlowIsResumedOnceByItsLookup) {
    const FilterFlowRef flow = FilterFlowBuilder()
                                   .remoteAddress("192.0.2.10", 80)
                                   .remoteHostname("www.example.com")
                                   .appToken(signedBrowser(42))
                                   .build();
    EXPECT_EQ(newFlow(flow), NewFlowVerdict::pause());
    EXPECT_TRUE(takeDecided().empty());

    EXPECT_EQ(identityQueue.runAll(), 1u);
    ASSERT_EQ(host.resumes().size(), 1u);
    EXPECT_EQ(host.resumes()[0].verdict, NewFlowVerdict::allow().reporting());
    EXPECT_FALSE(host.resumes()[0].ignored);
    const auto decided = takeDecided();
    ASSERT_EQ(decided.size(), 1u);
    EXPECT_EQ(decided[0].app, browser);
    EXPECT_EQ(decided[0].version, "3.1");
    EXPECT_EQ(decided[0].host, "www.example.com");
    EXPECT_EQ(decided[0].owner, 501u);

    // The timer finds the flow resumed: no line, no second verdict.
    scheduler.advance(FilterDataProvider::identityTimeout);
    EXPECT_EQ(host.resumes().size(), 1u);
    EXPECT_TRUE(errorLines().empty());
    EXPECT_EQ(sink.signposts(), (std::vector<CapturingLogSink::Signpost>{
                                    {SignpostSink::Edge::begin, "verdict", "newFlow"},
                                    {SignpostSink::Edge::end, "verdict", "newFlow"},
                                    {SignpostSink::Edge::begin, "verdict", "identity"},
                                    {SignpostSink::Edge::end, "verdict", "identity"},
                                }));

    // The next flow of the process is decided at once, without a lookup.
    EXPECT_EQ(newFlow(FilterFlowBuilder()
                          .remoteHostname("b.example")
                          .appToken(flow->sourceAppAuditToken.value())
                          .build()),
              NewFlowVerdict::allow().reporting());
    EXPECT_EQ(identityQueue.pending(), 0u);
}

TEST_F(FlowPathTest, ALookupThatTakesTooLongResumesTheFlowUnidentifiedOnce) {
    const FilterFlowRef flow =
        FilterFlowBuilder().remoteHostname("www.example.com").appToken(signedBrowser(42)).build();
    EXPECT_EQ(newFlow(flow), NewFlowVerdict::pause());

    scheduler.advance(1.999);
    EXPECT_TRUE(host.resumes().empty());
    scheduler.advance(0.001);
    ASSERT_EQ(host.resumes().size(), 1u);
    EXPECT_EQ(host.resumes()[0].verdict, NewFlowVerdict::allow().reporting());
    EXPECT_EQ(errorLines(),
              std::vector<std::string>{"identity lookup timed out, flow continues unidentified"});
    // The scheduler's consumer took the event; the verdict line shows the flow unidentified.
    EXPECT_EQ(verdictLines(), std::vector<std::string>{"allow ? <www.example.com> hostname <-> 0"});

    // The late lookup still fills the cache and the versions, and resumes nothing.
    identityQueue.runAll();
    EXPECT_EQ(host.resumes().size(), 1u);
    EXPECT_EQ(runtime->identities().entry(*ProcessKey::fromAuditToken(*flow->sourceAppAuditToken)),
              std::optional<ProcessIdentityCache::Entry>(ProcessIdentityCache::Identified{browser}));
    EXPECT_EQ(runtime->versions().load()->at(browser), "3.1");
    EXPECT_EQ(verdictLines().size(), 1u);
}

// After a start every running process is new to the filter; on a busy machine their lookups take
// longer than a flow waits. A process that ran before the filter started waits for its lookup, so it
// is never left unidentified (and refused under a policy) for the filter's own slowness; a process
// started since still has its time-out.
TEST_F(FlowPathTest, AProcessThatRanBeforeTheFilterStartedWaitsForItsLookup) {
    OrganizationPolicy policy;
    policy.blockedApps = {"com.example.other"};
    runtime->applyPolicy(policy);
    processes.startedBefore.insert(42);
    const FilterFlowRef older =
        FilterFlowBuilder().remoteHostname("www.example.com").appToken(signedBrowser(42)).build();
    const FilterFlowRef newer =
        FilterFlowBuilder().remoteHostname("www.example.com").appToken(signedBrowser(43)).build();
    EXPECT_EQ(newFlow(older), NewFlowVerdict::pause());
    EXPECT_EQ(newFlow(newer), NewFlowVerdict::pause());

    scheduler.advance(60);
    // Only the newer process's flow timed out, unidentified, and so refused under the policy.
    ASSERT_EQ(host.resumes().size(), 1u);
    EXPECT_EQ(host.resumes()[0].flow, newer);
    EXPECT_EQ(host.resumes()[0].verdict, NewFlowVerdict::drop());
    EXPECT_EQ(errorLines(),
              std::vector<std::string>{"identity lookup timed out, flow continues unidentified"});

    identityQueue.runAll();
    ASSERT_EQ(host.resumes().size(), 2u);
    EXPECT_EQ(host.resumes()[1].flow, older);
    EXPECT_EQ(host.resumes()[1].verdict, NewFlowVerdict::allow().reporting());
}

TEST_F(FlowPathTest, AFullVersionMapIsEmptiedBeforeANewVersion) {
    FilterRuntime::AppVersions full;
    for (int i = 0; i < 4096; ++i)
        full.emplace(AppIdentity(AppIdentity::Signer::unverified(), "/bin/app" + std::to_string(i)), "1");
    runtime->versions().store(std::move(full));
    newFlow(FilterFlowBuilder().remoteHostname("a.example").appToken(signedBrowser(42)).build());
    identityQueue.runAll();
    EXPECT_EQ(*runtime->versions().load(), (FilterRuntime::AppVersions{{browser, "3.1"}}));
}

TEST_F(FlowPathTest, AProcessNothingIdentifiesIsCachedAsUnknown) {
    const FilterFlowRef flow =
        FilterFlowBuilder().remoteHostname("www.example.com").appToken(token(77)).build();
    EXPECT_EQ(newFlow(flow), NewFlowVerdict::pause());
    identityQueue.runAll();
    ASSERT_EQ(host.resumes().size(), 1u);
    EXPECT_EQ(runtime->identities().entry(*ProcessKey::fromAuditToken(*flow->sourceAppAuditToken)),
              std::optional<ProcessIdentityCache::Entry>(ProcessIdentityCache::Unknown{}));
    // Unknown counts as cached: the next flow is not paused.
    EXPECT_EQ(newFlow(FilterFlowBuilder().remoteHostname("a.example").appToken(token(77)).build()),
              NewFlowVerdict::allow().reporting());
}

TEST_F(FlowPathTest, UnidentifiedAppsAreDroppedOnlyUnderAPolicyThatBlocksThem) {
    const std::vector<uint8_t> unknown = knownProcess(77, std::nullopt);
    const FilterFlowRef flow = FilterFlowBuilder()
                                   .remoteAddress("192.0.2.10", 443)
                                   .remoteHostname("a.example")
                                   .appToken(unknown)
                                   .build();
    EXPECT_EQ(newFlow(flow), NewFlowVerdict::allow().reporting());

    OrganizationPolicy policy;
    policy.blockedApps = {"com.example.other"};
    runtime->applyPolicy(policy);
    takeDecided();
    sink.clear();
    EXPECT_EQ(newFlow(flow), NewFlowVerdict::drop());
    const auto decided = takeDecided();
    ASSERT_EQ(decided.size(), 1u);
    EXPECT_EQ(decided[0].host, "192.0.2.10");
    EXPECT_TRUE(decided[0].hostIsAddress);
    EXPECT_EQ(decided[0].cause, BlockCause::organization);
    EXPECT_EQ(linesOf("flow"),
              std::vector<std::string>{"BLOCK unidentified process under the organization's policy"});

    // A token of another length names no process: never dropped as unidentified, owner 0.
    EXPECT_EQ(
        newFlow(
            FilterFlowBuilder().remoteHostname("a.example").appToken(std::vector<uint8_t>(31, 1)).build()),
        NewFlowVerdict::allow().reporting());
    EXPECT_EQ(takeDecided().at(0).owner, 0u);
}

// New-flow verdicts.

TEST_F(FlowPathTest, ChoosesTheVerdictByNameProtocolAndPort) {
    struct Case {
        const char* what;
        FilterFlowBuilder flow;
        NewFlowVerdict verdict;
        size_t events;
    };
    const std::vector<uint8_t> app = knownProcess(100, browser);
    const Case cases[] = {
        {"not a socket flow", FilterFlowBuilder().notSocketFlow(), NewFlowVerdict::allow(), 0},
        {"tcp with a name", FilterFlowBuilder().remoteAddress("192.0.2.1", 443).remoteHostname("a.example"),
         NewFlowVerdict::allow().reporting(), 1},
        {"tcp without a name", FilterFlowBuilder().remoteAddress("192.0.2.1", 443),
         NewFlowVerdict::filterData(true, 4096, true, 4096), 0},
        {"an address literal is no name",
         FilterFlowBuilder().remoteAddress("192.0.2.1", 80).remoteHostname("192.0.2.1"),
         NewFlowVerdict::filterData(true, 4096, true, 4096), 0},
        {"udp to 443", FilterFlowBuilder().udp().remoteAddress("192.0.2.1", 443),
         NewFlowVerdict::filterData(true, 4096, true, 4096), 0},
        {"udp to 4433", FilterFlowBuilder().udp().remoteAddress("192.0.2.1", 4433),
         NewFlowVerdict::allow().reporting(), 1},
        {"dns without a sender",
         FilterFlowBuilder().udp().remoteAddress("192.0.2.53", 53).remoteHostname("a.example"),
         NewFlowVerdict::allow().reporting(), 1},
    };
    for (Case c : cases) {
        EXPECT_EQ(newFlow(c.flow.appToken(app).build()), c.verdict) << c.what;
        EXPECT_EQ(takeDecided().size(), c.events) << c.what;
    }
}

TEST_F(FlowPathTest, ABlockWhilePausedIsRecordedAsAnAllow) {
    block("a.example");
    const std::vector<uint8_t> app = knownProcess(100, browser);
    const auto flow = [&] {
        return FilterFlowBuilder()
            .remoteAddress("192.0.2.1", 443)
            .remoteHostname("www.a.example")
            .appToken(app)
            .build();
    };
    EXPECT_EQ(newFlow(flow()), NewFlowVerdict::drop());
    runtime->pausedUntil().store(clock.now() + 600);
    EXPECT_EQ(newFlow(flow()), NewFlowVerdict::allow().reporting());

    const auto decided = takeDecided();
    ASSERT_EQ(decided.size(), 2u);
    EXPECT_TRUE(decided[0].blocked);
    EXPECT_EQ(decided[0].cause, BlockCause::rule);
    EXPECT_FALSE(decided[1].blocked);
    EXPECT_EQ(decided[1].cause, std::nullopt);
    EXPECT_EQ(decided[1].blockedByList, std::nullopt);
    EXPECT_EQ(decided[1].host, "www.a.example");
    EXPECT_FALSE(decided[1].hostIsAddress);
    EXPECT_EQ(verdictLines(), (std::vector<std::string>{
                                  "BLOCK com.example.browser <www.a.example> hostname <192.0.2.1> 443",
                                  "allow com.example.browser <www.a.example> hostname <192.0.2.1> 443",
                              }));
}

TEST_F(FlowPathTest, ResolverLookupsOfBlockedNamesPassSoTheirAnswersAreRead) {
    block("a.example");
    const std::vector<uint8_t> app = knownProcess(100, browser);
    const std::vector<uint8_t> resolver = knownProcess(60, SystemApps::resolver());
    const auto lookup = [&] {
        return FilterFlowBuilder()
            .udp()
            .remoteAddress("192.0.2.53", 53)
            .remoteHostname("a.example")
            .appToken(app)
            .senderToken(resolver)
            .build();
    };
    EXPECT_EQ(newFlow(lookup()), NewFlowVerdict::peekInbound(4096));
    EXPECT_TRUE(takeDecided().empty());
    EXPECT_EQ(verdictLines(), std::vector<std::string>{"com.example.browser <a.example>"});

    runtime->pausedUntil().store(clock.now() + 600);
    EXPECT_EQ(newFlow(lookup()), NewFlowVerdict::peekInbound(4096).reporting());
    EXPECT_EQ(takeDecided().size(), 1u);
    EXPECT_EQ(verdictLines().back(), "allow com.example.browser <a.example> dns-query <192.0.2.53> 53");
}

// Peeking at first bytes.

TEST_F(FlowPathTest, FindsTheServerNameInRealFirstBytes) {
    block("unrelated.example");  // a name could change a verdict: flows wait for theirs
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool udp;
        std::string host;
        std::string via;
    };
    const Case cases[] = {
        {"tls", readTestData("tls/clienthello-curl.bin"), false, "www.example.org", "tls"},
        {"large tls", readTestData("tls/clienthello-openssl-large.bin"), false, "large.example.com", "tls"},
        // The request curl sends for -H 'Host: www.example.net' (the capture's HTTP flow).
        {"http",
         bytesOf("GET / HTTP/1.1\r\nHost: www.example.net\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n"),
         false, "www.example.net", "http"},
        {"quic", hexFile("rfc9001-client-initial.hex"), true, "example.com", "quic"},
    };
    for (const Case& c : cases) {
        const FilterFlowRef flow = peekedFlow("192.0.2.10", 443, c.udp);
        EXPECT_EQ(newFlow(flow), NewFlowVerdict::filterData(true, 4096, true, 4096)) << c.what;
        if (c.via == "tls") {
            // An allowed ClientHello passes, and the flow is decided on the server's answer.
            EXPECT_EQ(provider->handleOutboundData(flow, 0, c.bytes),
                      DataVerdict::passPeek(c.bytes.size(), TLSClientHelloParser::maxStreamSize))
                << c.what;
            EXPECT_TRUE(takeDecided().empty());
            EXPECT_EQ(provider->handleInboundData(flow, 0, serverHello()), DataVerdict::allow().reporting());
        } else if (c.udp) {
            // An allowed QUIC flow stays watched for a new connection, its first flight passing.
            EXPECT_EQ(provider->handleOutboundData(flow, 0, c.bytes), watchedQUIC(c.bytes.size()).reporting())
                << c.what;
        } else {
            EXPECT_EQ(provider->handleOutboundData(flow, 0, c.bytes), DataVerdict::allow().reporting())
                << c.what;
        }
        const auto decided = takeDecided();
        ASSERT_EQ(decided.size(), 1u) << c.what;
        EXPECT_EQ(decided[0].host, c.host) << c.what;
        EXPECT_EQ(verdictLines().back(),
                  "allow com.example.browser <" + c.host + "> " + c.via + " <192.0.2.10> 443");
    }
}

// A client moves to the connection ID the server chose in its first Initial, and the rest of a
// large ClientHello may follow under it: the server's datagram is read on the way in, while the
// flow is undecided, and only then does CRYPTO data under that ID count.
TEST_F(FlowPathTest, ReadsTheClientHelloOnUnderTheConnectionIDTheServerChose) {
    block(std::string(blockedName));
    const Bytes head = padded(initial(cryptoFrame(0, helloHead(blockedName)), 0));
    const Bytes tail = padded(initial(cryptoFrame(helloCut, helloTail(blockedName)), 1, serverID, clientID));
    const Bytes answerBytes = serverInitial(serverID);
    {
        const FilterFlowRef flow = peekedFlow("192.0.2.10", 443, true);
        EXPECT_EQ(provider->handleOutboundData(flow, 0, head), DataVerdict::passPeek(0, head.size() + 1));
        // The server's datagrams pass; its later long-header ones are looked at.
        EXPECT_EQ(provider->handleInboundData(flow, 0, answerBytes), watchedQUIC(answerBytes.size()));
        EXPECT_EQ(provider->handleOutboundData(flow, static_cast<int64_t>(head.size()), tail),
                  DataVerdict::drop());
        EXPECT_EQ(verdictLines().back(), "BLOCK com.example.browser <blocked.example> quic <192.0.2.10> 443");
    }
    {
        // Unseen, the server's choice leaves the flight without a name: decided by its address.
        const FilterFlowRef flow = peekedFlow("192.0.2.10", 443, true);
        EXPECT_EQ(provider->handleOutboundData(flow, 0, head), DataVerdict::passPeek(0, head.size() + 1));
        EXPECT_EQ(provider->handleOutboundData(flow, static_cast<int64_t>(head.size()), tail),
                  watchedQUIC(head.size() + tail.size()).reporting());
        EXPECT_EQ(verdictLines().back(), "allow com.example.browser <-> none <192.0.2.10> 443");
    }
    {
        // A datagram that is no answer the client takes is passed over, and the look goes on.
        const FilterFlowRef flow = peekedFlow("192.0.2.10", 443, true);
        EXPECT_EQ(provider->handleOutboundData(flow, 0, head), DataVerdict::passPeek(0, head.size() + 1));
        const Bytes forged = serverInitial(otherID, otherID);
        EXPECT_EQ(provider->handleInboundData(flow, 0, forged), watchedQUIC(forged.size()));
        EXPECT_EQ(provider->handleInboundData(flow, static_cast<int64_t>(forged.size()), answerBytes),
                  watchedQUIC(answerBytes.size()));
        EXPECT_EQ(provider->handleOutboundData(flow, static_cast<int64_t>(head.size()), tail),
                  DataVerdict::drop());
    }
    // Without the client's bytes held there is nothing to read the server's against.
    EXPECT_EQ(provider->handleInboundData(peekedFlow("192.0.2.10", 443, true), 0, answerBytes),
              watchedQUIC(answerBytes.size()));
    EXPECT_EQ(takeDecided().size(), 3u);
}

// A second QUIC connection from the same socket reaches a server of its own choosing: a client
// Initial under an ID no flight of the flow was read under, which opens under its own keys, is
// read as a new first flight and decides the flow again. The flow's own later datagrams (short
// headers, its Initials again) change nothing.
TEST_F(FlowPathTest, ANewConnectionOnAnAllowedQUICFlowDecidesItAgain) {
    block(std::string(blockedName));
    const FilterFlowRef flow = peekedFlow("192.0.2.10", 443, true);
    const Bytes decoy = padded(initial(cryptoFrame(0, clientHelloNaming(decoyName)), 0));
    int64_t offset = 0;
    auto send = [&](const Bytes& datagram) {
        const DataVerdict verdict = provider->handleOutboundData(flow, offset, datagram);
        offset += static_cast<int64_t>(datagram.size());
        return verdict;
    };
    EXPECT_EQ(send(decoy), watchedQUIC(decoy.size()).reporting());
    EXPECT_EQ(verdictLines().back(), "allow com.example.browser <allowed.example> quic <192.0.2.10> 443");
    EXPECT_EQ(takeDecided().size(), 1u);

    const Bytes shortHeader = join({Bytes{0x41}, serverID, Bytes(80, 0x17)});
    const Bytes retransmitted = padded(initial(cryptoFrame(0, clientHelloNaming(decoyName)), 1));
    const Bytes acknowledging = padded(initial(ackFrame(0), 2, serverID, clientID));
    for (const Bytes& datagram : {shortHeader, retransmitted, acknowledging}) {
        EXPECT_EQ(send(datagram), watchedQUIC(datagram.size()));
    }
    EXPECT_TRUE(takeDecided().empty());

    // The new connection's ClientHello over two datagrams, with the old connection's bulk between.
    const Bytes head = padded(initial(cryptoFrame(0, helloHead(blockedName)), 0, otherID));
    const Bytes tail = padded(initial(cryptoFrame(helloCut, helloTail(blockedName)), 1, otherID));
    EXPECT_EQ(send(head), watchedQUIC(head.size()));
    EXPECT_EQ(send(shortHeader), watchedQUIC(shortHeader.size()));
    EXPECT_TRUE(takeDecided().empty());
    EXPECT_EQ(send(tail), DataVerdict::drop());
    EXPECT_EQ(verdictLines().back(), "BLOCK com.example.browser <blocked.example> quic <192.0.2.10> 443");
    const auto decided = takeDecided();
    ASSERT_EQ(decided.size(), 1u);
    EXPECT_TRUE(decided[0].blocked);

    // An allowed flow that ends is decided once, not again by its address at the end.
    const FilterFlowRef ended = peekedFlow("192.0.2.10", 443, true);
    EXPECT_EQ(provider->handleOutboundData(ended, 0, decoy), watchedQUIC(decoy.size()).reporting());
    EXPECT_EQ(provider->handleOutboundDataComplete(ended), DataVerdict::allow());
    EXPECT_EQ(takeDecided().size(), 1u);
}

TEST_F(FlowPathTest, GathersChunksAndAsksForTheRestOfTheWindow) {
    block("example.org");
    const std::vector<uint8_t> hello = readTestData("tls/clienthello-curl.bin");
    const std::span<const uint8_t> all(hello);
    const FilterFlowRef flow = peekedFlow();
    EXPECT_EQ(provider->handleOutboundData(flow, 0, all.first(100)), DataVerdict::passPeek(0, tlsWindow));
    EXPECT_EQ(provider->handleOutboundData(flow, 100, all.subspan(100, 50)),
              DataVerdict::passPeek(0, tlsWindow));
    EXPECT_TRUE(takeDecided().empty());
    EXPECT_EQ(provider->handleOutboundData(flow, 150, all.subspan(150)), DataVerdict::drop());
    const auto decided = takeDecided();
    ASSERT_EQ(decided.size(), 1u);
    EXPECT_EQ(decided[0].host, "www.example.org");
    EXPECT_TRUE(decided[0].blocked);

    // A gap or an overlap runs no reader: the flow is decided by its address at once.
    for (int64_t offset : {int64_t{99}, int64_t{101}}) {
        const FilterFlowRef other = peekedFlow();
        EXPECT_EQ(provider->handleOutboundData(other, 0, all.first(100)),
                  DataVerdict::passPeek(0, tlsWindow));
        EXPECT_EQ(provider->handleOutboundData(other, offset, all.subspan(100)),
                  DataVerdict::allow().reporting());
        EXPECT_EQ(verdictLines().back(), "allow com.example.browser <-> none <192.0.2.10> 443");
    }
    // A later chunk of a stream with nothing held: the store let its first bytes go.
    EXPECT_EQ(provider->handleOutboundData(peekedFlow(), 100, all.first(10)), DataVerdict::drop());
    EXPECT_EQ(verdictLines().back(), "DROP com.example.browser evicted <192.0.2.10> 443");
    EXPECT_EQ(takeDecided().size(), 3u);
}

TEST_F(FlowPathTest, GivesUpPastTheHeldBytesLimits) {
    block("unrelated.example");  // a name could change a verdict: flows wait for theirs
    // Records past the reader's bound on them, which a server reads on: the flow is dropped, never
    // decided by its address.
    std::vector<uint8_t> empties;
    for (size_t i = 0; i < TLSClientHelloParser::maxRecords; ++i)
        empties.insert(empties.end(), {22, 3, 1, 0, 0});
    const FilterFlowRef flow = peekedFlow();
    EXPECT_EQ(provider->handleOutboundData(flow, 0, std::span(empties).first(5000)),
              DataVerdict::passPeek(0, tlsWindow));
    EXPECT_EQ(provider->handleOutboundData(flow, 5000, std::span(empties).subspan(5000)),
              DataVerdict::drop());
    EXPECT_EQ(verdictLines().back(), "DROP com.example.browser cap <192.0.2.10> 443");
    EXPECT_EQ(takeDecided().size(), 1u);

    // A gathering flow beyond the store's bound lets the oldest go: that flow's next chunk finds
    // nothing held and is dropped, and the others go on.
    const std::vector<uint8_t> hello = readTestData("tls/clienthello-curl.bin");
    const std::span<const uint8_t> all(hello);
    std::vector<FilterFlowRef> flows;
    for (size_t i = 0; i <= PendingFlowData::maxFlows; ++i) {
        flows.push_back(peekedFlow());
        ASSERT_EQ(provider->handleOutboundData(flows.back(), 0, all.first(100)),
                  DataVerdict::passPeek(0, tlsWindow));
    }
    EXPECT_EQ(provider->handleOutboundData(flows.front(), 100, all.subspan(100)), DataVerdict::drop());
    EXPECT_EQ(verdictLines().back(), "DROP com.example.browser evicted <192.0.2.10> 443");
    EXPECT_EQ(provider->handleOutboundData(flows.back(), 100, all.subspan(100)),
              DataVerdict::passPeek(all.size(), TLSClientHelloParser::maxStreamSize));
    EXPECT_EQ(provider->handleInboundData(flows.back(), 0, serverHello()), DataVerdict::allow().reporting());
    EXPECT_EQ(verdictLines().back(), "allow com.example.browser <www.example.org> tls <192.0.2.10> 443");
}

// A TLS flow allowed on its ClientHello is watched until the server's first handshake message; a
// HelloRetryRequest gets the second ClientHello read too, and either name's block holds.

TEST_F(FlowPathTest, AServerHelloEndsTheWatchWithOneDecision) {
    block("unrelated.example");  // a name could change a verdict: flows wait for theirs
    const std::vector<uint8_t> hello = tlsRecord(clientHelloNaming(decoyName));
    const FilterFlowRef flow = peekedFlow();
    // The window of the second ClientHello a retry asks for, counted from the first one's end.
    const uint64_t window = hello.size() + TLSClientHelloParser::maxStreamSize;
    EXPECT_EQ(provider->handleOutboundData(flow, 0, hello),
              DataVerdict::passPeek(hello.size(), window - hello.size()));
    // What the client sends before the answer passes as soon as it is seen.
    const std::vector<uint8_t> early = changeCipherSpec();
    EXPECT_EQ(provider->handleOutboundData(flow, static_cast<int64_t>(hello.size()), early),
              DataVerdict::passPeek(early.size(), window - hello.size() - early.size()));
    EXPECT_TRUE(takeDecided().empty());
    // The answer waits only until its first message's header and random are in.
    const std::vector<uint8_t> answer = serverHello();
    EXPECT_EQ(provider->handleInboundData(flow, 0, std::span(answer).first(20)),
              DataVerdict::passPeek(0, TLSServerHelloParser::maxStreamSize));
    EXPECT_EQ(provider->handleInboundData(flow, 20, std::span(answer).subspan(20)),
              DataVerdict::allow().reporting());
    const auto decided = takeDecided();
    ASSERT_EQ(decided.size(), 1u);
    EXPECT_EQ(decided[0].host, decoyName);
    EXPECT_EQ(verdictLines(),
              std::vector<std::string>{"allow com.example.browser <allowed.example> tls <192.0.2.10> 443"});
    EXPECT_EQ(runtime->pending().held(flow->identifier), nullptr);
    EXPECT_EQ(runtime->serverFirstBytes().held(flow->identifier), nullptr);
}

TEST_F(FlowPathTest, ASecondClientHelloAfterARetryIsReadBeforeItPasses) {
    block(std::string(blockedName));
    const std::vector<uint8_t> first = tlsRecord(clientHelloNaming(decoyName));
    const std::vector<uint8_t> retry = helloRetryRequest();
    const uint64_t window = first.size() + TLSClientHelloParser::maxStreamSize;
    struct Case {
        const char* what;
        std::vector<uint8_t> second;
        std::string line;
    };
    const Case cases[] = {
        {"another name, blocked", join({changeCipherSpec(), tlsRecord(clientHelloNaming(blockedName))}),
         "BLOCK com.example.browser <blocked.example> tls <192.0.2.10> 443"},
        {"the same name", join({changeCipherSpec(), tlsRecord(clientHelloNaming(decoyName))}),
         "allow com.example.browser <allowed.example> tls <192.0.2.10> 443"},
        {"another name, allowed, reached", tlsRecord(clientHelloNaming("other.example")),
         "allow com.example.browser <other.example> tls <192.0.2.10> 443"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const FilterFlowRef flow = peekedFlow();
        EXPECT_EQ(provider->handleOutboundData(flow, 0, first),
                  DataVerdict::passPeek(first.size(), window - first.size()));
        // The retry goes on to the client, and the server is not looked at any more.
        EXPECT_EQ(provider->handleInboundData(flow, 0, retry), DataVerdict::passPeek(retry.size(), 0));
        const std::span<const uint8_t> second(c.second);
        const auto offset = static_cast<int64_t>(first.size());
        EXPECT_EQ(provider->handleOutboundData(flow, offset, second.first(30)),
                  DataVerdict::passPeek(30, window - first.size() - 30));
        EXPECT_TRUE(takeDecided().empty());
        const bool blocked = c.line.starts_with("BLOCK");
        EXPECT_EQ(provider->handleOutboundData(flow, offset + 30, second.subspan(30)),
                  blocked ? DataVerdict::drop() : DataVerdict::allow().reporting());
        EXPECT_EQ(takeDecided().size(), 1u);
        EXPECT_EQ(verdictLines().back(), c.line);
        EXPECT_EQ(runtime->serverFirstBytes().held(flow->identifier), nullptr);
    }

    // Both ClientHellos sent at once: the second is read when the retry comes.
    const FilterFlowRef pipelined = peekedFlow();
    const std::vector<uint8_t> both =
        join({first, changeCipherSpec(), tlsRecord(clientHelloNaming(blockedName))});
    EXPECT_EQ(provider->handleOutboundData(pipelined, 0, both),
              DataVerdict::passPeek(both.size(), window - both.size()));
    EXPECT_EQ(provider->handleInboundData(pipelined, 0, retry), DataVerdict::drop());
    EXPECT_EQ(verdictLines().back(), "BLOCK com.example.browser <blocked.example> tls <192.0.2.10> 443");

    // A first ClientHello with no name is decided by the address, and watched all the same.
    const FilterFlowRef nameless = peekedFlow();
    const std::vector<uint8_t> none = tlsRecord(clientHelloWithServerNames({}));
    EXPECT_EQ(provider->handleOutboundData(nameless, 0, none),
              DataVerdict::passPeek(none.size(), TLSClientHelloParser::maxStreamSize));
    EXPECT_EQ(provider->handleInboundData(nameless, 0, retry), DataVerdict::passPeek(retry.size(), 0));
    EXPECT_EQ(provider->handleOutboundData(nameless, static_cast<int64_t>(none.size()),
                                           tlsRecord(clientHelloNaming(blockedName))),
              DataVerdict::drop());
    EXPECT_EQ(verdictLines().back(), "BLOCK com.example.browser <blocked.example> tls <192.0.2.10> 443");
}

TEST_F(FlowPathTest, ASecondClientHelloWithoutANameIsDecidedByTheAddressToo) {
    block("example.com");
    answer(readTestData("dns/www-a.bin"));  // 192.0.2.10 is www.example.com
    const std::vector<uint8_t> first = tlsRecord(clientHelloNaming(decoyName));
    const FilterFlowRef flow = peekedFlow("192.0.2.10");
    provider->handleOutboundData(flow, 0, first);
    EXPECT_EQ(provider->handleInboundData(flow, 0, helloRetryRequest()),
              DataVerdict::passPeek(helloRetryRequest().size(), 0));
    EXPECT_EQ(provider->handleOutboundData(flow, static_cast<int64_t>(first.size()),
                                           tlsRecord(clientHelloWithServerNames({}))),
              DataVerdict::drop());
    EXPECT_EQ(verdictLines().back(), "BLOCK com.example.browser <www.example.com> dns <192.0.2.10> 443");

    // A client that ends before a whole second ClientHello had no other name read.
    const FilterFlowRef ended = peekedFlow("192.0.2.10");
    provider->handleOutboundData(ended, 0, first);
    provider->handleInboundData(ended, 0, helloRetryRequest());
    EXPECT_EQ(provider->handleOutboundDataComplete(ended), DataVerdict::allow().reporting());
    EXPECT_EQ(verdictLines().back(), "allow com.example.browser <allowed.example> tls <192.0.2.10> 443");
}

TEST_F(FlowPathTest, AServerThatSpeaksFirstIsNoTLSAnswerToWatch) {
    const FilterFlowRef flow = peekedFlow();
    const std::vector<uint8_t> banner = bytesOf("SSH-2.0-OpenSSH_9.2\r\n");
    EXPECT_EQ(provider->handleInboundData(flow, 0, banner), DataVerdict::passPeek(banner.size(), 0));
    const std::vector<uint8_t> hello = tlsRecord(clientHelloNaming(decoyName));
    EXPECT_EQ(provider->handleOutboundData(flow, 0, hello), DataVerdict::allow().reporting());
    EXPECT_EQ(verdictLines().back(), "allow com.example.browser <allowed.example> tls <192.0.2.10> 443");
    EXPECT_EQ(runtime->serverFirstBytes().held(flow->identifier), nullptr);
}

// The second ClientHello's window counts from the end of the first one's records: a first one near
// 16 KB leaves the second readable. One past the window, which a server reads, drops the flow.
TEST_F(FlowPathTest, ASecondClientHelloIsReadInAWindowOfItsOwn) {
    block(std::string(blockedName));
    const std::vector<uint8_t> second = join({changeCipherSpec(), tlsRecord(clientHelloNaming(blockedName))});

    const std::vector<uint8_t> large = tlsRecord(clientHelloOfSize(decoyName, 16380));
    const FilterFlowRef flow = peekedFlow();
    EXPECT_EQ(provider->handleOutboundData(flow, 0, large),
              DataVerdict::passPeek(large.size(), TLSClientHelloParser::maxStreamSize));
    EXPECT_EQ(provider->handleInboundData(flow, 0, helloRetryRequest()),
              DataVerdict::passPeek(helloRetryRequest().size(), 0));
    EXPECT_EQ(provider->handleOutboundData(flow, static_cast<int64_t>(large.size()), second),
              DataVerdict::drop());
    EXPECT_EQ(verdictLines().back(), "BLOCK com.example.browser <blocked.example> tls <192.0.2.10> 443");

    // Early data the server skips, more than the window holds, before the second ClientHello.
    const std::vector<uint8_t> first = tlsRecord(clientHelloNaming(decoyName));
    std::vector<uint8_t> padding = {23, 3, 3, 0x3F, 0xF0};  // an application_data record
    padding.resize(padding.size() + 0x3FF0, 0);
    std::vector<uint8_t> stream = first;
    while (stream.size() < first.size() + TLSClientHelloParser::maxStreamSize)
        stream = join({stream, padding});
    stream = join({stream, second});
    const FilterFlowRef beyond = peekedFlow();
    EXPECT_EQ(provider->handleOutboundData(beyond, 0, first),
              DataVerdict::passPeek(first.size(), TLSClientHelloParser::maxStreamSize));
    // Past the window the client's bytes pass unseen, the end of them still heard.
    const DataVerdict unseen = DataVerdict::passPeek(stream.size() - first.size(), 0).hearingTheEnd();
    EXPECT_EQ(provider->handleOutboundData(beyond, static_cast<int64_t>(first.size()),
                                           std::span(stream).subspan(first.size())),
              unseen);
    EXPECT_EQ(provider->handleInboundData(beyond, 0, helloRetryRequest()), DataVerdict::drop());
    EXPECT_EQ(verdictLines().back(), "DROP com.example.browser window <192.0.2.10> 443");

    // A server that never answers: the client's end decides the flow by the name read.
    const FilterFlowRef unanswered = peekedFlow();
    provider->handleOutboundData(unanswered, 0, first);
    EXPECT_EQ(provider->handleOutboundData(unanswered, static_cast<int64_t>(first.size()),
                                           std::span(stream).subspan(first.size())),
              unseen);
    EXPECT_EQ(provider->handleOutboundDataComplete(unanswered), DataVerdict::allow().reporting());
    EXPECT_EQ(verdictLines().back(), "allow com.example.browser <allowed.example> tls <192.0.2.10> 443");
}

// A replay of watched TLS connections that end by a reset before the server's first answer, the
// app's or the server's, and of one reset after it: the capture holds their bytes on the wire, and
// each flow is decided once, by the filter the replay host tells of its outbound side's end or by
// the server's answer, never again at the reset.
TEST_F(FlowPathTest, AReplayedWatchedConnectionEndedByAResetIsDecidedOnce) {
    TemporaryFolder folder;
    const std::filesystem::path capture = folder.path() / "resets.pcap";
    PacketBuilder packets(LinkLayer::ethernet);
    const PacketBuilder::Endpoint server{"192.0.2.10", 443};
    const TCPConversation appResets(packets, {"10.0.0.2", 50001}, server);
    const TCPConversation serverResets(packets, {"10.0.0.2", 50002}, server);
    const TCPConversation answered(packets, {"10.0.0.2", 50003}, server);
    const std::vector<uint8_t> firstHello = tlsRecord(clientHelloNaming("app-resets.example"));
    const std::vector<uint8_t> secondHello = tlsRecord(clientHelloNaming("server-resets.example"));
    const std::vector<uint8_t> thirdHello = tlsRecord(clientHelloNaming("answered.example"));
    {
        CaptureFileWriter writer(capture, LinkLayer::ethernet);
        double time = 1'700'000'000;
        const auto opened = [&](const TCPConversation& connection, const std::vector<uint8_t>& hello) {
            writer.write(time += 0.01, connection.syn());
            writer.write(time += 0.01, connection.synAck());
            writer.write(time += 0.01, connection.client(0, hello));
        };
        opened(appResets, firstHello);
        writer.write(time += 0.01, appResets.clientReset(firstHello.size()));
        opened(serverResets, secondHello);
        writer.write(time += 0.01, serverResets.server(0, {}, TransportSegment::rst));
        opened(answered, thirdHello);
        writer.write(time += 0.01, answered.server(0, serverHello()));
        writer.write(time += 0.01, answered.clientReset(thirdHello.size()));
    }

    CaptureReplayHost replayHost;
    FilterDataProvider replaying(*runtime, FilterDataProvider::Platform{replayHost, identityQueue, scheduler,
                                                                        lookup, &replayHost.summary()});
    replayHost.begin(replaying);
    CaptureFile file(capture);
    while (const std::optional<CapturedPacket> packet = file.next())
        replayHost.feed(file.linkLayer(), *packet);

    std::vector<std::string> hosts;
    for (const Decided& decided : takeDecided()) {
        EXPECT_FALSE(decided.blocked) << decided.host;
        hosts.push_back(decided.host);
    }
    EXPECT_EQ(hosts,
              (std::vector<std::string>{"app-resets.example", "server-resets.example", "answered.example"}));
    EXPECT_EQ(replayHost.summary().counts.passed, 3u);
}

// DNS answers and decisions by address.

TEST_F(FlowPathTest, AnswersMapAddressesToNamesForLaterFlows) {
    block("example.com");
    const std::vector<uint8_t> www = readTestData("dns/www-a.bin");
    EXPECT_EQ(answer(www), DataVerdict::passPeek(www.size(), 4096));
    EXPECT_EQ(linesOf("flow"), std::vector<std::string>{"dns answer with 1 addresses"});

    // A flow to the answered address without a name of its own is decided by the answer's name.
    const FilterFlowRef flow = peekedFlow("192.0.2.10", 4433, true);
    EXPECT_EQ(newFlow(flow), NewFlowVerdict::drop());
    auto decided = takeDecided();
    ASSERT_EQ(decided.size(), 1u);
    EXPECT_EQ(decided[0].host, "www.example.com");
    EXPECT_FALSE(decided[0].hostIsAddress);
    EXPECT_EQ(verdictLines().back(), "BLOCK com.example.browser <www.example.com> dns <192.0.2.10> 4433");

    // Bytes that carry no answer pass and record nothing.
    for (const char* name : {"dns/nxdomain.bin", "dns/query-www-a.bin"}) {
        const std::vector<uint8_t> bytes = readTestData(name);
        EXPECT_EQ(answer(bytes), DataVerdict::passPeek(bytes.size(), 4096)) << name;
    }
    std::vector<uint8_t> prefixed = {0, static_cast<uint8_t>(www.size())};
    prefixed.insert(prefixed.end(), www.begin(), www.end());
    EXPECT_EQ(answer(prefixed), DataVerdict::passPeek(prefixed.size(), 4096));
    EXPECT_EQ(linesOf("flow").size(), 2u);  // only the one answer line and the verdict line
    EXPECT_EQ(runtime->dnsCache().published()->size(), 1u);
}

// A lookup asked again over TCP (its UDP answer was truncated): the resolver's connection gets the
// inbound peek a resolver's flow gets, and each answer, shown whole after its two-byte length, maps
// its addresses; bytes that are not one whole framed message record nothing. A connection to port 53
// that the resolver does not send is peeked at as any other.
TEST_F(FlowPathTest, ResolverLookupsOverTCPReadTheirFramedAnswers) {
    block("example.com");
    const std::vector<uint8_t> app = knownProcess(100, browser);
    const auto lookup = [&](const std::vector<uint8_t>& sender) {
        return FilterFlowBuilder()
            .tcp()
            .remoteAddress("192.0.2.53", 53)
            .appToken(app)
            .senderToken(sender)
            .build();
    };
    const FilterFlowRef flow = lookup(knownProcess(60, SystemApps::resolver()));
    EXPECT_EQ(newFlow(flow), NewFlowVerdict::peekInbound(4096).reporting());

    const std::vector<uint8_t> www = readTestData("dns/www-a.bin");
    std::vector<uint8_t> framed = {0, static_cast<uint8_t>(www.size())};
    framed.insert(framed.end(), www.begin(), www.end());
    for (const std::vector<uint8_t>& notOneMessage :
         {www, std::vector<uint8_t>(framed.begin(), framed.end() - 1), std::vector<uint8_t>{0}}) {
        EXPECT_EQ(provider->handleInboundData(flow, 0, notOneMessage),
                  DataVerdict::passPeek(notOneMessage.size(), 4096));
    }
    EXPECT_EQ(runtime->dnsCache().published()->size(), 0u);
    EXPECT_EQ(provider->handleInboundData(flow, 0, framed), DataVerdict::passPeek(framed.size(), 4096));
    EXPECT_EQ(linesOf("flow").back(), "dns answer with 1 addresses");
    EXPECT_EQ(newFlow(peekedFlow("192.0.2.10", 4433, true)), NewFlowVerdict::drop());
    EXPECT_EQ(verdictLines().back(), "BLOCK com.example.browser <www.example.com> dns <192.0.2.10> 4433");

    EXPECT_EQ(newFlow(lookup(app)), NewFlowVerdict::filterData(true, 4096, true, 4096));
}

TEST_F(FlowPathTest, AFlowWhoseOutboundSideEndsEarlyIsStillDecidedByAddress) {
    block("example.com");
    answer(readTestData("dns/www-a.bin"));
    const std::vector<uint8_t> hello = readTestData("tls/clienthello-curl.bin");

    const FilterFlowRef blocked = peekedFlow("192.0.2.10");
    EXPECT_EQ(newFlow(blocked), NewFlowVerdict::filterData(true, 4096, true, 4096));
    EXPECT_EQ(provider->handleOutboundData(blocked, 0, std::span(hello).first(10)),
              DataVerdict::passPeek(0, tlsWindow));
    EXPECT_EQ(provider->handleOutboundDataComplete(blocked), DataVerdict::drop());

    const FilterFlowRef allowed = peekedFlow("192.0.2.99");
    EXPECT_EQ(provider->handleOutboundDataComplete(allowed), DataVerdict::allow().reporting());

    const auto decided = takeDecided();
    ASSERT_EQ(decided.size(), 2u);
    EXPECT_TRUE(decided[0].blocked);
    EXPECT_EQ(decided[0].host, "www.example.com");
    EXPECT_FALSE(decided[1].blocked);
    EXPECT_EQ(decided[1].host, "192.0.2.99");
    EXPECT_TRUE(decided[1].hostIsAddress);
    // The held bytes are gone: a new first chunk starts over.
    EXPECT_EQ(provider->handleOutboundData(blocked, 10, std::span(hello).subspan(10)), DataVerdict::drop());
}

// Reports.

TEST_F(FlowPathTest, ReportsBecomeByteEvents) {
    const FilterFlowRef flow = peekedFlow();
    using Event = FilterReport::Event;
    provider->handleReport({flow, Event::flowStatistics, 10, 20});
    provider->handleReport({flow, Event::flowClosed, 1500, 700});
    provider->handleReport({flow, Event::dataDecision, 1, 1});
    provider->handleReport({nullptr, Event::flowClosed, 1, 1});

    const auto events = takeEvents();
    ASSERT_EQ(events.size(), 2u);
    const auto& statistics = std::get<FlowEvent::Bytes>(events[0].value);
    const auto& closed = std::get<FlowEvent::Bytes>(events[1].value);
    EXPECT_EQ(statistics.flow, flow->identifier);
    EXPECT_FALSE(statistics.closed);
    EXPECT_EQ(closed.inbound, 1500u);
    EXPECT_EQ(closed.outbound, 700u);
    EXPECT_TRUE(closed.closed);
    EXPECT_EQ(closed.at, clock.now());
    EXPECT_EQ(linesOf("flow"), (std::vector<std::string>{"report closed=false in=10 out=20",
                                                         "report closed=true in=1500 out=700"}));
}

// Start and stop.

TEST_F(FlowPathTest, StartAppliesTheSettingsAndFollowsTheConfiguration) {
    std::vector<std::optional<ProviderError>> completions;
    provider->startFilter([&](std::optional<ProviderError> error) { completions.push_back(error); });
    EXPECT_EQ(runtime->state().policy().load()->has_value(), false);
    EXPECT_EQ(host.appliedSettings(), std::vector<FilterSettings>{FilterSettings::everyOutboundFlow()});
    EXPECT_TRUE(completions.empty());
    EXPECT_TRUE(host.completeApply());
    EXPECT_EQ(completions, std::vector<std::optional<ProviderError>>{std::nullopt});

    OrganizationPolicy policy;
    policy.blockedDomains = {"blocked.example"};
    host.setVendorConfiguration(policy.vendorConfiguration());
    EXPECT_EQ(*runtime->state().policy().load(), policy);
    host.setVendorConfiguration(std::nullopt);
    EXPECT_EQ(*runtime->state().policy().load(), std::nullopt);
    EXPECT_EQ(host.appliedSettings().size(), 1u);
    EXPECT_EQ(lifecycleLines().front(), "startFilter");
}

TEST_F(FlowPathTest, StartTakesThePolicyBeforeApplyingAndReportsAFailedApply) {
    OrganizationPolicy policy;
    policy.blockNewApps = true;
    host.setVendorConfiguration(policy.vendorConfiguration());
    std::optional<ProviderError> result;
    provider->startFilter([&](std::optional<ProviderError> error) { result = error; });
    EXPECT_EQ(*runtime->state().policy().load(), policy);
    host.completeApply(ProviderError{"no permission"});
    EXPECT_EQ(result, ProviderError{"no permission"});
    EXPECT_EQ(errorLines(), std::vector<std::string>{"apply settings failed: no permission"});
}

TEST_F(FlowPathTest, StopFlushesTheHistoryOnceThenCompletes) {
    newFlow(FilterFlowBuilder().remoteHostname("kept.example").appToken(knownProcess(100, browser)).build());
    scheduler.runReady();  // the consumer applies the event
    EXPECT_EQ(everythingStored().find("kept.example"), std::string::npos);

    int completed = 0;
    provider->stopFilter(ProviderStopReason::userInitiated, [&] { ++completed; });
    EXPECT_EQ(completed, 0);
    scheduler.runReady();
    EXPECT_EQ(completed, 1);
    EXPECT_NE(everythingStored().find("kept.example"), std::string::npos);
    EXPECT_EQ(lifecycleLines().back(), "stopFilter reason=1");
}

}  // namespace
}  // namespace tovrin::test
