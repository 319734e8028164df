// Flows whose verdict no name could change (their app, their address or a mode decides it) are
// decided at once: a block waits for no first byte, which would only let it by, and an allowed TLS
// flow is not watched for a second ClientHello whose name could not matter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TovrinCore/inspection/TLSClientHelloParser.h"
#include "TovrinCore/rules/Rule.h"
#include "TovrinCore/rules/RuleSet.h"
#include "TovrinCore/values/IPNetwork.h"
#include "tests/filter/FlowPathFixture.h"

namespace tovrin::test {
namespace {

class DecidedWithoutAName : public FlowPathFixture {
  protected:
    void useRules(std::vector<Rule> rules, bool blockEverything = false) {
        RuleSet set(std::move(rules), false, std::nullopt, std::nullopt, blockEverything);
        ASSERT_EQ(runtime->replaceRules(set, std::nullopt).kind, FilterState::SetResult::Kind::saved);
        sink.clear();
    }
    static Rule rule(RuleAction action, std::optional<AppIdentity> app, std::optional<std::string> domain,
                     std::optional<std::string> network = std::nullopt) {
        std::optional<IPNetwork> parsed;
        if (network) parsed = IPNetwork::fromText(*network);
        return Rule(std::move(app), std::nullopt, std::move(domain), parsed, std::nullopt, action,
                    std::nullopt, std::nullopt);
    }
    FilterFlowRef flowTo(std::string_view address, bool udp = false) {
        FilterFlowBuilder builder;
        if (udp) builder.udp();
        return builder.remoteAddress(address, 443).appToken(knownProcess(100, browser)).build();
    }
    NewFlowVerdict newFlow(const FilterFlowRef& flow) { return host.handNewFlow(*provider, flow); }
    static NewFlowVerdict peeked() { return NewFlowVerdict::filterData(true, 4096, true, 4096); }
};

TEST_F(DecidedWithoutAName, AFlowBlockedWhateverItNamesIsDroppedBeforeItsFirstBytes) {
    const struct {
        const char* what;
        std::vector<Rule> rules;
        bool blockEverything;
        NewFlowVerdict expected;
    } cases[] = {
        {"its address blocked for every app",
         {rule(RuleAction::block, std::nullopt, std::nullopt, "192.0.2.0/24")},
         false,
         NewFlowVerdict::drop()},
        {"its app blocked everywhere",
         {rule(RuleAction::block, browser, std::nullopt)},
         false,
         NewFlowVerdict::drop()},
        {"everything blocked", {}, true, NewFlowVerdict::drop()},
        {"everything blocked but a domain a name could be",
         {rule(RuleAction::allow, std::nullopt, "ok.example")},
         true,
         peeked()},
        {"its app blocked but on a domain",
         {rule(RuleAction::block, browser, std::nullopt), rule(RuleAction::allow, browser, "ok.example")},
         false,
         peeked()},
        {"another address blocked, a domain too",
         {rule(RuleAction::block, std::nullopt, std::nullopt, "203.0.113.0/24"),
          rule(RuleAction::block, std::nullopt, "blocked.example")},
         false,
         peeked()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        useRules(c.rules, c.blockEverything);
        for (const bool udp : {false, true}) {
            EXPECT_EQ(newFlow(flowTo("192.0.2.10", udp)), c.expected) << (udp ? "QUIC" : "TLS");
        }
        if (c.expected == NewFlowVerdict::drop()) {
            EXPECT_EQ(verdictLines(),
                      std::vector<std::string>(2, "BLOCK com.example.browser <-> none <192.0.2.10> 443"));
        } else {
            EXPECT_TRUE(verdictLines().empty());
        }
    }
    // While filtering is paused the flow is read as every flow is, so that its name is known.
    useRules({rule(RuleAction::block, browser, std::nullopt)});
    runtime->pausedUntil().store(clock.now() + 600);
    EXPECT_EQ(newFlow(flowTo("192.0.2.10")), peeked());
}

TEST_F(DecidedWithoutAName, AnAllowedTLSFlowNoSecondNameCouldBlockIsNotWatched) {
    const std::vector<uint8_t> hello = tlsRecord(clientHelloNaming(decoyName));
    // Only an address no flow here goes to is blocked: no name changes a verdict.
    useRules({rule(RuleAction::block, std::nullopt, std::nullopt, "203.0.113.0/24")});
    const FilterFlowRef flow = flowTo("192.0.2.10");
    EXPECT_EQ(newFlow(flow), peeked());
    EXPECT_EQ(provider->handleOutboundData(flow, 0, hello), DataVerdict::allow().reporting());
    EXPECT_EQ(verdictLines(),
              std::vector<std::string>{"allow com.example.browser <allowed.example> tls <192.0.2.10> 443"});
    EXPECT_EQ(runtime->pending().held(flow->identifier), nullptr);

    // A domain rule makes the second ClientHello's name matter: the flow is watched.
    useRules({rule(RuleAction::block, std::nullopt, std::string(blockedName))});
    const FilterFlowRef watched = flowTo("192.0.2.10");
    EXPECT_EQ(provider->handleOutboundData(watched, 0, hello),
              DataVerdict::passPeek(hello.size(), TLSClientHelloParser::maxStreamSize));
    EXPECT_TRUE(verdictLines().empty());
}

// Bytes the filter lost matter only where a name could change the verdict.
TEST_F(DecidedWithoutAName, AFlowWhoseBytesWereLostIsDecidedByItsAddressWhenNoNameMatters) {
    useRules({rule(RuleAction::block, std::nullopt, std::nullopt, "203.0.113.0/24")});
    const std::vector<uint8_t> hello = tlsRecord(clientHelloNaming(blockedName));
    const FilterFlowRef flow = flowTo("192.0.2.10");
    EXPECT_EQ(provider->handleOutboundData(flow, 0, std::span(hello).first(helloCut)),
              DataVerdict::passPeek(0, TLSClientHelloParser::maxStreamSize));
    runtime->pending().discard(flow->identifier);
    EXPECT_EQ(provider->handleOutboundData(flow, helloCut, std::span(hello).subspan(helloCut)),
              DataVerdict::allow().reporting());
    EXPECT_EQ(verdictLines(),
              std::vector<std::string>{"allow com.example.browser <-> none <192.0.2.10> 443"});
}

}  // namespace
}  // namespace tovrin::test
