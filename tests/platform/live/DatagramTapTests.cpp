/*
 * Tests DatagramTap in two ways. The static reported is fed built packets, together with their
 * direction and whether they are addressed to this host, and must return either nothing or a
 * Datagram with this host's endpoint first, the remote one second, then whether it left. Live
 * tests open a real tap in a private network namespace and send over loopback sockets, once per
 * address family. Reports carries the tap callback's datagrams across to the test thread, and the
 * settle test checks that settle's callback runs only once every datagram sent earlier was passed
 * on.
 */
#include "TovrinPlatform/live/DatagramTap.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "TovrinPlatform/packets/TransportSegment.h"
#include "TovrinPlatform/testing/CapturingLogSink.h"
#include "TovrinPlatform/testing/PacketBuilder.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/PrivateNetworkNamespace.h"

namespace tovrin {
namespace {

using Datagram = DatagramTap::Datagram;

// Copies the characters as bytes, with no terminator.
std::vector<uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

NetworkEndpoint at(std::string_view address, uint16_t port) {
    // fromText's result is dereferenced unchecked, so only valid literal addresses are passed.
    return NetworkEndpoint::of(*IPAddress::fromText(address), port);
}

TEST(DatagramTapTests, ReportsAnswersOnArrivalAndOtherDatagramsOnLeaving) {
    const PacketBuilder ip(LinkLayer::rawIP);
    const auto payload = bytes("payload");
    const auto query = ip.udp({"10.0.0.2", 40000}, {"10.0.0.1", 53}, payload);
    const auto answer = ip.udp({"10.0.0.1", 53}, {"10.0.0.2", 40000}, payload);
    const auto quic = ip.udp({"2001:db8::2", 50000}, {"2001:db8::1", 443}, payload);
    // Sent from port 53 to a client port, as a local DNS server's answer would be; the table
    // expects it not to be reported.
    const auto localServerAnswer = ip.udp({"10.0.0.2", 53}, {"10.0.0.3", 40000}, payload);
    const auto stream = ip.tcp({"10.0.0.2", 40000}, {"10.0.0.1", 53}, 1, TransportSegment::ack, payload);
    const std::vector<uint8_t> longHeader{0xC0, 0x00, 0x00, 0x00, 0x01, 0x00};
    const std::vector<uint8_t> shortHeader{0x40, 0x01, 0x02};
    const auto serverInitial = ip.udp({"2001:db8::1", 443}, {"2001:db8::2", 50000}, longHeader);
    const auto serverShort = ip.udp({"2001:db8::1", 443}, {"2001:db8::2", 50000}, shortHeader);
    const auto otherLongHeader = ip.udp({"2001:db8::1", 4433}, {"2001:db8::2", 50000}, longHeader);
    // The packet arrived from 2001:db8::1 port 443, yet that endpoint is listed second because it
    // is the remote side.
    const Datagram inboundInitial{at("2001:db8::2", 50000), at("2001:db8::1", 443), false, longHeader};
    auto cut = quic;
    // Dropping the last byte leaves a packet shorter than its headers declare; the table expects
    // nothing to be reported for it.
    cut.resize(cut.size() - 1);
    const Datagram inboundAnswer{at("10.0.0.2", 40000), at("10.0.0.1", 53), false, payload};
    const Datagram outboundQUIC{at("2001:db8::2", 50000), at("2001:db8::1", 443), true, payload};
    const Datagram outboundQuery{at("10.0.0.2", 40000), at("10.0.0.1", 53), true, payload};
    // A resolver that sends its queries from port 53 too.
    const auto queryFromPort53 = ip.udp({"10.0.0.2", 53}, {"10.0.0.1", 53}, payload);
    const Datagram outboundQueryFromPort53{at("10.0.0.2", 53), at("10.0.0.1", 53), true, payload};

    struct Case {
        const char* name;
        // Refers to the packets declared above, which outlive the array.
        const std::vector<uint8_t>& packet;
        bool outgoing;
        bool toThisHost;
        std::optional<Datagram> expected;
    };
    // As the table sets out, an arriving datagram is reported only when it is for this host and
    // comes from port 53, or from port 443 with the long header. A leaving UDP datagram is
    // reported unless it goes from port 53 to a port other than 53, and a cut or TCP packet is
    // never reported.
    const Case cases[] = {
        {"answer arriving", answer, false, true, inboundAnswer},
        {"answer for another host", answer, false, false, std::nullopt},
        {"query leaving", query, true, false, outboundQuery},
        {"query from port 53 leaving", queryFromPort53, true, false, outboundQueryFromPort53},
        {"query arriving at a local server", query, false, true, std::nullopt},
        {"local server's answer leaving", localServerAnswer, true, false, std::nullopt},
        {"datagram leaving", quic, true, false, outboundQUIC},
        {"datagram arriving", quic, false, true, std::nullopt},
        {"QUIC server's long header arriving", serverInitial, false, true, inboundInitial},
        {"QUIC server's long header for another host", serverInitial, false, false, std::nullopt},
        {"QUIC server's short header arriving", serverShort, false, true, std::nullopt},
        {"long header from another port arriving", otherLongHeader, false, true, std::nullopt},
        {"datagram cut short", cut, true, false, std::nullopt},
        {"TCP", stream, true, false, std::nullopt},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(DatagramTap::reported(item.packet, item.outgoing, item.toThisHost), item.expected)
            << item.name;
    }
}

// What a tap reports, for a test thread to wait on.
class Reports {
  public:
    // Appends under the lock, then wakes any waiting until so it rechecks its predicate.
    void add(const Datagram& datagram) {
        std::lock_guard lock(mutex_);
        seen_.push_back(datagram);
        changed_.notify_all();
    }
    // Everything reported up to and including the first datagram to this remote port; empty when
    // none came within a generous limit (the tap's thread normally answers within microseconds).
    std::vector<Datagram> until(uint16_t remotePort) {
        std::unique_lock lock(mutex_);
        // The predicate is checked again after each notify and on any spurious wake-up; after 60
        // seconds with no match wait_for returns false, and the caller gets an empty vector.
        const bool arrived = changed_.wait_for(lock, std::chrono::seconds(60), [&] {
            return std::any_of(seen_.begin(), seen_.end(),
                               [&](const auto& d) { return d.remote.port == remotePort; });
        });
        return arrived ? seen_ : std::vector<Datagram>{};
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Datagram> seen_;
};

class DatagramTapLiveTest : public ::testing::TestWithParam<int> {};

// Names each instance IPv4 or IPv6 by its family.
INSTANTIATE_TEST_SUITE_P(Families, DatagramTapLiveTest, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto& info) { return info.param == AF_INET ? "IPv4" : "IPv6"; });

TEST_P(DatagramTapLiveTest, SeesEachAnswerAndOutboundDatagramOnceOnLoopback) {
    // The private namespace means the tap sees only the traffic this test makes, and the fixed low
    // ports are free to bind.
    test::PrivateNetworkNamespace network;
    if (!network.available()) GTEST_SKIP() << network.reason();
    CapturingLogSink sink;
    Logger log{"Tovrin.filter", "live", sink};
    Reports reports;
    auto tap = DatagramTap::open([&](const Datagram& datagram) { reports.add(datagram); }, log);
    ASSERT_NE(tap, nullptr);

    const int family = GetParam();
    // Ports 53, 443 and 9 are fixed, while the app gets an ephemeral port chosen at bind.
    auto resolver = test::boundSocket(family, SOCK_DGRAM, 53);
    auto app = test::boundSocket(family, SOCK_DGRAM);
    auto service = test::boundSocket(family, SOCK_DGRAM, 443);
    auto discard = test::boundSocket(family, SOCK_DGRAM, 9);
    ASSERT_TRUE(resolver && app && service && discard);
    const auto resolverAddress = test::localAddress(resolver.get());
    const auto appAddress = test::localAddress(app.get());
    const auto serviceAddress = test::localAddress(service.get());
    const auto discardAddress = test::localAddress(discard.get());

    const auto question = bytes("question");
    const auto answer = bytes("answer");
    const auto hello = bytes("hello");
    ::sendto(app.get(), question.data(), question.size(), 0, resolverAddress.get(), resolverAddress.length);
    ::sendto(resolver.get(), answer.data(), answer.size(), 0, appAddress.get(), appAddress.length);
    std::array<uint8_t, 64> received;
    // Waiting for the answer here guarantees it was sent before the app's next datagram, which
    // fixes the order expected below.
    ASSERT_EQ(::recv(app.get(), received.data(), received.size(), 0), static_cast<ssize_t>(answer.size()));
    ::sendto(app.get(), hello.data(), hello.size(), 0, serviceAddress.get(), serviceAddress.length);
    ASSERT_EQ(::recv(service.get(), received.data(), received.size(), 0), static_cast<ssize_t>(hello.size()));
    // The tap reads in order, so once this last datagram is reported every earlier one has been.
    ::sendto(app.get(), hello.data(), hello.size(), 0, discardAddress.get(), discardAddress.length);

    // The query as it arrives at the resolver and the resolver's answer as it leaves are not
    // reported, so each exchange appears once and always from the app's side.
    const std::vector<Datagram> expected{
        {appAddress.endpoint(), resolverAddress.endpoint(), true, question},
        {appAddress.endpoint(), resolverAddress.endpoint(), false, answer},
        {appAddress.endpoint(), serviceAddress.endpoint(), true, hello},
        {appAddress.endpoint(), discardAddress.endpoint(), true, hello},
    };
    // Waits for the datagram to the discard port, which was sent last.
    EXPECT_EQ(reports.until(9), expected);
}

// Once settle's callback runs, every datagram queued before it was asked for has been reported:
// a burst sent just before is read in full first, though the tap's thread had not caught up.
TEST_P(DatagramTapLiveTest, SettlingReportsEveryDatagramQueuedBefore) {
    test::PrivateNetworkNamespace network;
    if (!network.available()) GTEST_SKIP() << network.reason();
    CapturingLogSink sink;
    Logger log{"Tovrin.filter", "live", sink};
    // Atomic because the tap's thread increments it while settle's callback reads it.
    std::atomic<size_t> reported = 0;
    auto tap = DatagramTap::open([&](const Datagram&) { ++reported; }, log);
    ASSERT_NE(tap, nullptr);
    const int family = GetParam();
    auto app = test::boundSocket(family, SOCK_DGRAM);
    auto service = test::boundSocket(family, SOCK_DGRAM);
    ASSERT_TRUE(app && service);
    const auto serviceAddress = test::localAddress(service.get());
    constexpr size_t burst = 200;
    for (size_t sent = 0; sent < burst; ++sent) {
        ASSERT_EQ(::sendto(app.get(), "x", 1, 0, serviceAddress.get(), serviceAddress.length), 1);
    }
    std::promise<size_t> seen;
    // The callback captures the count at the moment it runs, and the promise hands it to the test
    // thread.
    tap->settle([&] { seen.set_value(reported.load()); });
    auto answer = seen.get_future();
    // The bounded wait makes a settle that never calls back fail the test rather than hang it.
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(answer.get(), burst);
    // Nothing sent earlier should still be waiting once settle's callback has run.
    EXPECT_TRUE(tap->idle());
}

}  // namespace
}  // namespace tovrin
