/*
 * Tests test doubles for a host content-filter interface. FilterFlowBuilder makes flows with
 * chosen endpoints and tokens, FilterSettings picks an action for an outbound flow from its rules,
 * and FakeProviderHost records settings applications, flow resumes and configuration observers for
 * a test to drive. The fake host holds apply completions until the test calls completeApply and
 * marks resumes a real host would ignore instead of failing them. It calls each configuration
 * observer once at registration, then on each change on the thread that made it, until its
 * Observation is reset or cancelled, and that Observation may outlive the host.
 */
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TovrinPlatform/provider/FilterSettings.h"
#include "TovrinPlatform/provider/NetworkEndpoint.h"
#include "TovrinPlatform/testing/FakeProviderHost.h"
#include "TovrinPlatform/testing/FilterFlowBuilder.h"

namespace tovrin {
namespace {

using Bytes = std::vector<uint8_t>;

// remoteAddress parses only literal addresses into bytes of their own family and throws
// invalid_argument for a name, which must go through remoteName.
TEST(ContentFilterStandInTests, TheFlowBuilderKeepsAddressesInTheRawBytesOfTheirFamily) {
    struct Case {
        const char* text;
        NetworkEndpoint::Host host;
    };
    const Case cases[] = {
        {"10.0.0.1", NetworkEndpoint::IPv4{10, 0, 0, 1}},
        {"::1", NetworkEndpoint::IPv6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        // A mapped address stays 16 bytes: folding it to IPv4 is the filter's work.
        {"::ffff:10.0.0.1", NetworkEndpoint::IPv6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        const FilterFlowRef flow = FilterFlowBuilder().udp().remoteAddress(c.text, 53).build();
        ASSERT_TRUE(flow->remoteEndpoint) << c.text;
        EXPECT_EQ(flow->remoteEndpoint->host, c.host) << c.text;
        EXPECT_EQ(flow->remoteEndpoint->port, 53);
        EXPECT_EQ(flow->socketProtocol, FilterFlow::udp);
    }
    EXPECT_THROW(FilterFlowBuilder().remoteAddress("example.com", 443), std::invalid_argument);

    // Token lengths of 31 and 33 show the builder stores each token exactly as given, whatever its
    // length.
    const FilterFlowRef named = FilterFlowBuilder()
                                    .remoteName("example.com", 443)
                                    .remoteHostname("example.com")
                                    .appToken(Bytes(31, 7))
                                    .senderToken(Bytes(33, 8))
                                    .build();
    EXPECT_EQ(named->remoteEndpoint->host, NetworkEndpoint::Host(NetworkEndpoint::Name{"example.com"}));
    EXPECT_EQ(named->sourceAppAuditToken, Bytes(31, 7));
    EXPECT_EQ(named->sourceProcessAuditToken, Bytes(33, 8));
    // Each build draws its own identifier, so this one differs from that of a separately built
    // flow.
    EXPECT_NE(named->identifier, FilterFlowBuilder().build()->identifier);

    // notSocketFlow leaves the flow with no remote endpoint even though remoteName was set, while
    // the app token is kept.
    const FilterFlowRef browser =
        FilterFlowBuilder().remoteName("example.com", 443).appToken(Bytes(32, 1)).notSocketFlow().build();
    EXPECT_FALSE(browser->isSocketFlow);
    EXPECT_FALSE(browser->remoteEndpoint);
    EXPECT_EQ(browser->sourceAppAuditToken, Bytes(32, 1));
}

TEST(ContentFilterStandInTests, AnAddressBecomesTheEndpointBytesOfItsFamily) {
    // NetworkEndpoint::of copies an IPAddress into the 4- or 16-byte host form; 2001:db8::10 sets
    // only the first four bytes and the last.
    EXPECT_EQ(NetworkEndpoint::of(*IPAddress::fromText("192.0.2.10"), 443).host,
              NetworkEndpoint::Host(NetworkEndpoint::IPv4{192, 0, 2, 10}));
    EXPECT_EQ(NetworkEndpoint::of(*IPAddress::fromText("2001:db8::10"), 53).host,
              NetworkEndpoint::Host(
                  NetworkEndpoint::IPv6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10}));
}

// Rules are tried in order; the first whose network, protocol and direction all cover the flow
// gives its action, else the default applies. A rule with a network never covers a flow addressed
// by name, and an inbound-only rule covers no outbound flow.
TEST(ContentFilterStandInTests, SettingsGiveTheFirstCoveringRuleOrTheDefault) {
    using Settings = FilterSettings;
    const FilterFlowRef tcpByAddress = FilterFlowBuilder().tcp().remoteAddress("192.0.2.10", 443).build();
    const FilterFlowRef udpByAddress = FilterFlowBuilder().udp().remoteAddress("2001:db8::1", 53).build();
    const FilterFlowRef tcpByName = FilterFlowBuilder().tcp().remoteName("example.com", 443).build();
    const FilterFlowRef noEndpoint = FilterFlowBuilder().tcp().build();

    // everyOutboundFlow sends all four kinds of flow below, including one without an endpoint, to
    // filterData.
    const Settings everything = Settings::everyOutboundFlow();
    const Settings tcpOnly{
        {{{std::nullopt, Settings::Protocol::tcp, Settings::Direction::any}, Settings::Action::drop}},
        Settings::Action::allow};
    const Settings documentationNetwork{
        {{{IPNetwork::fromText("192.0.2.0/24"), Settings::Protocol::any, Settings::Direction::any},
          Settings::Action::filterData}},
        Settings::Action::drop};
    const Settings inboundOnly{{{{std::nullopt, Settings::Protocol::any, Settings::Direction::inbound},
                                 Settings::Action::filterData}},
                               Settings::Action::allow};

    struct Case {
        // Held by reference: the settings and flows declared above outlive the cases array.
        const Settings& settings;
        const FilterFlowRef& flow;
        Settings::Action action;
    };
    const Case cases[] = {
        {everything, tcpByAddress, Settings::Action::filterData},
        {everything, udpByAddress, Settings::Action::filterData},
        {everything, tcpByName, Settings::Action::filterData},
        {everything, noEndpoint, Settings::Action::filterData},
        {tcpOnly, tcpByAddress, Settings::Action::drop},
        {tcpOnly, udpByAddress, Settings::Action::allow},
        {documentationNetwork, tcpByAddress, Settings::Action::filterData},
        {documentationNetwork, udpByAddress, Settings::Action::drop},
        {documentationNetwork, tcpByName, Settings::Action::drop},  // a name is in no network
        {inboundOnly, tcpByAddress, Settings::Action::allow},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].settings.actionForOutbound(*cases[i].flow), cases[i].action) << "case " << i;
    }
}

TEST(ContentFilterStandInTests, TheFakeHostCompletesApplicationsOnlyWhenTheTestSays) {
    FakeProviderHost host;
    std::vector<std::optional<ProviderError>> completions;
    // apply records the settings at once but holds each completion callback until the test calls
    // completeApply.
    host.apply(FilterSettings{}, [&](std::optional<ProviderError> error) { completions.push_back(error); });
    host.apply(FilterSettings{{}, FilterSettings::Action::drop},
               [&](std::optional<ProviderError> error) { completions.push_back(error); });
    EXPECT_TRUE(completions.empty());
    EXPECT_EQ(host.pendingApplications(), 2u);
    // appliedSettings already lists both applications, newest last, before any completion has run.
    EXPECT_EQ(host.appliedSettings().back().defaultAction, FilterSettings::Action::drop);

    // Each completeApply finishes one pending application with an optional error, and returns
    // false once none is left.
    EXPECT_TRUE(host.completeApply());
    EXPECT_TRUE(host.completeApply(ProviderError{"permission denied"}));
    EXPECT_FALSE(host.completeApply());
    ASSERT_EQ(completions.size(), 2u);
    EXPECT_EQ(completions[0], std::nullopt);
    EXPECT_EQ(completions[1], ProviderError{"permission denied"});
}

// The fake records every resume with an ignored flag instead of failing: only the first resume
// after a pause counts, and one for a closed flow, for a flow never paused, or a second one is
// ignored.
TEST(ContentFilterStandInTests, TheFakeHostTellsWhichResumesARealHostWouldIgnore) {
    FakeProviderHost host;
    const FilterFlowRef paused = FilterFlowBuilder().build();
    const FilterFlowRef closedWhilePaused = FilterFlowBuilder().build();
    const FilterFlowRef neverPaused = FilterFlowBuilder().build();
    const FilterFlowRef resumedEarly = FilterFlowBuilder().build();

    host.notePaused(paused);
    host.notePaused(closedWhilePaused);
    host.closeFlow(closedWhilePaused);
    // The identity work may resume a flow before the provider's pause verdict reached the host.
    host.resumeFlow(resumedEarly, NewFlowVerdict::allow());
    host.notePaused(resumedEarly);
    host.resumeFlow(paused, NewFlowVerdict::allow().reporting());
    host.resumeFlow(paused, NewFlowVerdict::drop());
    host.resumeFlow(closedWhilePaused, NewFlowVerdict::allow());
    host.resumeFlow(neverPaused, NewFlowVerdict::allow());

    const auto resumes = host.resumes();
    ASSERT_EQ(resumes.size(), 5u);
    EXPECT_EQ(resumes[0].flow, resumedEarly);
    EXPECT_FALSE(resumes[0].ignored);
    EXPECT_EQ(resumes[1].verdict, NewFlowVerdict::allow().reporting());
    EXPECT_FALSE(resumes[1].ignored);
    EXPECT_TRUE(resumes[2].ignored) << "a second resume";
    EXPECT_TRUE(resumes[3].ignored) << "a resume after the flow closed";
    EXPECT_TRUE(resumes[4].ignored) << "a resume of a flow never paused";
}

TEST(ContentFilterStandInTests, ObserversSeeTheCurrentConfigurationAtOnceThenEveryChangeWhileTheyLive) {
    FakeProviderHost host;
    const PropertyListValue::Dictionary policy{{"Organization", "Example"}, {"BlockNewApps", true}};
    host.setVendorConfiguration(policy);

    std::vector<std::optional<PropertyListValue::Dictionary>> seen;
    // Registering calls the observer at once, on the registering thread, with the current
    // configuration.
    const std::thread::id observing = std::this_thread::get_id();
    std::vector<std::thread::id> threads;
    Observation observation = host.observeConfiguration([&](const FilterConfiguration& configuration) {
        seen.push_back(configuration.vendorConfiguration);
        threads.push_back(std::this_thread::get_id());
    });
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], policy);
    EXPECT_EQ(threads[0], observing);

    // A change made on another thread calls the observer on that thread, so an observer must cope
    // with running off the test thread.
    std::thread changer([&] { host.setVendorConfiguration(std::nullopt); });
    const std::thread::id changing = changer.get_id();
    changer.join();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], std::nullopt);
    EXPECT_EQ(threads[1], changing);
    EXPECT_EQ(host.filterConfiguration().vendorConfiguration, std::nullopt);

    // Replacing the Observation with an empty one ends the observation, and later changes no
    // longer reach the callback.
    observation = Observation();
    EXPECT_EQ(host.configurationObservers(), 0u);
    host.setVendorConfiguration(policy);
    EXPECT_EQ(seen.size(), 2u);
}

TEST(ContentFilterStandInTests, AnObservationMayOutliveItsHost) {
    // Declared outside the block so it outlives the host created inside it.
    Observation observation;
    {
        FakeProviderHost host;
        observation = host.observeConfiguration([](const FilterConfiguration&) {});
        EXPECT_EQ(host.configurationObservers(), 1u);
    }
    observation.cancel();  // the host is gone: nothing to do, nothing to crash
}

}  // namespace
}  // namespace tovrin
