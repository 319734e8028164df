/*
 * Exercises the nftables redirect against the real kernel inside a private network namespace,
 * checking each part in turn. It covers the ruleset text the redirect generates, how its table is
 * installed, replaced and removed, and how new TCP connections go to a loopback listener unless
 * the socket carries the bypass mark. It also covers conntrack entries that could let a SYN slip
 * past the nat chain, per-flow UDP drop sets, per-user answers for destinations that failed, and a
 * UDP lease that lapses unless renewed. The fixture gives every test an IPv4 and an IPv6 listener
 * on one shared port and settings naming that port, and each test removes its table by calling
 * remove() or by destroying the redirect. Small helpers read a connection's original destination,
 * forge or query conntrack entries through libnetfilter_conntrack, and send single datagrams.
 */
#include "TovrinPlatform/live/NftablesRedirect.h"

// glibc's header first: the kernel headers then leave its definitions alone.
#include <netinet/in.h>
#include <linux/netfilter_ipv4.h>
#include <linux/netfilter_ipv6/ip6_tables.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
#include <libnetfilter_conntrack/libnetfilter_conntrack_tcp.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "TovrinPlatform/live/NftablesTrafficRedirect.h"
#include "TovrinPlatform/log/Logger.h"
#include "TovrinPlatform/testing/CapturingLogSink.h"
#include "tests/support/Commands.h"
#include "tests/support/Eventually.h"
#include "tests/support/ExternalTools.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/PrivateNetworkNamespace.h"

namespace tovrin {
namespace {

using test::boundSocket;
using test::connectedSocket;
using test::isReadable;
using test::localAddress;
using test::runCommand;

// The socket mark handed to the redirect in its settings; sockets set to it with SO_MARK, or
// passed it by connectedSocket, must bypass the redirect.
constexpr uint32_t bypassMark = 0x70766e;

// Every name here has a character or form the check turns down (empty, upper case, a semicolon, a
// space, a newline, 65 characters), and port 0 is refused too; each makes ruleset() return the
// empty string instead of text.
TEST(NftablesRedirectRuleset, RefusesNamesAndPortsThatCannotBeSafelyWritten) {
    struct Case {
        std::string table;
        uint16_t port;
    };
    const Case cases[] = {
        {"", 4000},           {"Tovrin", 4000},        {"tovrin;flush ruleset", 4000},
        {"tovrin table", 4000}, {"tovrin\n", 4000},    {std::string(65, 'a'), 4000},
        {"tovrin", 0},
    };
    for (const auto& item : cases) {
        // The table name is streamed on failure so the case that slipped through is visible, since
        // the port alone rarely tells them apart.
        EXPECT_EQ(NftablesRedirect::ruleset({item.table, item.port, bypassMark}), "") << item.table;
    }
    // An underscore and a digit are accepted, and a mark of 0 alone is no reason to refuse the
    // ruleset.
    EXPECT_NE(NftablesRedirect::ruleset({"tovrin_2", 4000, 0}), "");
}

// Each test runs in a fresh network namespace, so installing tables, adding addresses and forging
// conntrack entries touch only that namespace.
class NftablesRedirectTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skipped rather than failed when no namespace can be made or nft is absent, so machines
        // without the privileges do not report failures.
        if (!namespace_.available()) GTEST_SKIP() << namespace_.reason();
        if (!test::hasTool("nft")) GTEST_SKIP() << "the nft tool is missing";
        listener_ = boundSocket(AF_INET, SOCK_STREAM);
        // The IPv6 listener takes the IPv4 listener's port, so the single listenerPort in the
        // settings serves redirects of both families.
        listener6_ = boundSocket(AF_INET6, SOCK_STREAM, localAddress(listener_.get()).port());
        ASSERT_TRUE(listener_ && listener6_);
        settings_ = {"tovrin", localAddress(listener_.get()).port(), bypassMark};
    }

    // nft exits with status 0 only when the table can be listed; its output is thrown away, so
    // only existence is tested.
    static bool tableExists(const std::string& table = "tovrin") {
        return runCommand("nft list table inet " + table + " >/dev/null 2>&1").status == 0;
    }

    // Declared first, so it is constructed before and destroyed after the listeners and the
    // logger, as C++ member order dictates.
    test::PrivateNetworkNamespace namespace_;
    CapturingLogSink sink_;
    // Writes into sink_, declared just before it so the sink exists first; tests read
    // sink_.entries() to count log lines and check their levels.
    Logger log_{"Tovrin.filter", "live", sink_};
    FileDescriptor listener_;
    FileDescriptor listener6_;
    NftablesRedirect::Settings settings_;
};

TEST_F(NftablesRedirectTest, RulesetPassesTheKernelsCheck) {
    // The generated text goes through a file because nft --check reads a file and validates it
    // without applying anything.
    test::TemporaryFile file(NftablesRedirect::ruleset(settings_));
    auto checked = runCommand("nft --check -f " + file.path() + " 2>&1");
    EXPECT_EQ(checked.status, 0) << checked.output;
}

TEST_F(NftablesRedirectTest, TableExistsFromInstallUntilRemoveOrDestruction) {
    auto redirect = NftablesRedirect::install(settings_, log_);
    ASSERT_NE(redirect, nullptr);
    EXPECT_TRUE(tableExists());
    redirect->remove();
    EXPECT_FALSE(tableExists());
    // The table is already gone, so this call must neither fail nor disturb anything; destroying
    // the second install must then remove its table alone.
    redirect->remove();  // a second removal is harmless

    redirect = NftablesRedirect::install(settings_, log_);
    ASSERT_NE(redirect, nullptr);
    redirect.reset();
    EXPECT_FALSE(tableExists());
}

TEST_F(NftablesRedirectTest, StaleTableIsReplacedOrRemoved) {
    // A table of the same name with a chain the ruleset never creates stands in for one left by an
    // earlier run.
    ASSERT_EQ(runCommand("nft add table inet tovrin && nft add chain inet tovrin leftover").status, 0);
    auto redirect = NftablesRedirect::install(settings_, log_);
    ASSERT_NE(redirect, nullptr);
    const auto listing = runCommand("nft list table inet tovrin").output;
    // Install replaces the whole table rather than adding to it: the foreign chain is gone and the
    // ruleset's own nat_output chain is present.
    EXPECT_EQ(listing.find("leftover"), std::string::npos) << listing;
    EXPECT_NE(listing.find("nat_output"), std::string::npos) << listing;
    redirect.reset();

    ASSERT_EQ(runCommand("nft add table inet tovrin && nft add chain inet tovrin leftover").status, 0);
    EXPECT_TRUE(NftablesRedirect::removeStale("tovrin", log_));
    EXPECT_FALSE(tableExists());
    EXPECT_TRUE(NftablesRedirect::removeStale("tovrin", log_));  // nothing to remove is no failure
    // A name the ruleset check refuses (it contains a space) makes removeStale return false,
    // unlike a valid name with no table.
    EXPECT_FALSE(NftablesRedirect::removeStale("bad name", log_));
}

TEST_F(NftablesRedirectTest, InstallFailureIsLoggedAndGivesNothing) {
    // Port 0 is one of the settings ruleset() refuses, so install returns null, logs its last
    // entry as an error and leaves no table.
    EXPECT_EQ(NftablesRedirect::install({"tovrin", 0, 0}, log_), nullptr);
    ASSERT_FALSE(sink_.entries().empty());
    EXPECT_EQ(sink_.entries().back().level, LogLevel::error);
    EXPECT_FALSE(tableExists());
}

// The original destination the kernel kept for a redirected connection.
std::optional<NetworkEndpoint> originalDestination(int fd, int family) {
    test::SocketAddress address;
    // getsockopt treats the length as in/out, so it must start at the storage's full size or the
    // kernel may truncate the address.
    address.length = sizeof(address.storage);
    const int level = family == AF_INET ? SOL_IP : SOL_IPV6;
    // IPv4 and IPv6 use different levels and option numbers for the same query; the IPv6 one comes
    // from the ip6_tables header.
    const int option = family == AF_INET ? SO_ORIGINAL_DST : IP6T_SO_ORIGINAL_DST;
    // Fails, giving nullopt, when the kernel has no original destination for the socket.
    if (::getsockopt(fd, level, option, &address.storage, &address.length) != 0) return std::nullopt;
    return address.endpoint();
}

TEST_F(NftablesRedirectTest, NewConnectionsGoToTheListenerUnlessMarked) {
    auto redirect = NftablesRedirect::install(settings_, log_);
    ASSERT_NE(redirect, nullptr);
    for (int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        const int listener = family == AF_INET ? listener_.get() : listener6_.get();
        auto server = boundSocket(family, SOCK_STREAM);
        ASSERT_TRUE(server);
        const auto serverAddress = localAddress(server.get());

        auto app = connectedSocket(family, serverAddress.port());
        ASSERT_TRUE(app);
        // The app's connect succeeded, yet the server has nothing pending: the handshake was
        // completed by the listener instead.
        EXPECT_FALSE(isReadable(server.get()));
        FileDescriptor accepted(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_TRUE(accepted);
        EXPECT_EQ(originalDestination(accepted.get(), family), serverAddress.endpoint());
        // The redirect rewrites only the destination; the listener sees the app's own address and
        // port as the peer.
        EXPECT_EQ(test::peerAddress(accepted.get()).endpoint(), localAddress(app.get()).endpoint());

        // The same server port from a socket carrying the mark must reach the server itself while
        // the listener stays idle.
        auto upstream = connectedSocket(family, serverAddress.port(), bypassMark);
        ASSERT_TRUE(upstream);
        EXPECT_FALSE(isReadable(listener));
        FileDescriptor reached(::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
        EXPECT_TRUE(reached);
    }
}

TEST_F(NftablesRedirectTest, OnlyConnectionsToThisHostKeepTheListenersPort) {
    // 10.9.9.1 becomes an address of this host; the rest of 10.9.9.0/24 another host's, behind loopback.
    ASSERT_EQ(runCommand("ip addr add 10.9.9.1/32 dev lo && ip route add 10.9.9.0/24 dev lo").status, 0);
    auto redirect = NftablesRedirect::install(settings_, log_);
    ASSERT_NE(redirect, nullptr);
    const uint16_t port = settings_.listenerPort;
    struct Case {
        std::array<uint8_t, 4> address;
        bool redirected;
    };
    for (const Case& item : {Case{{127, 0, 0, 1}, false}, Case{{10, 9, 9, 1}, false}, Case{{10, 9, 9, 2}, true}}) {
        test::SocketAddress target;
        auto* v4 = reinterpret_cast<sockaddr_in*>(&target.storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        std::memcpy(&v4->sin_addr, item.address.data(), 4);
        target.length = sizeof(sockaddr_in);
        FileDescriptor app(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // Nothing answers for the other host, so a connection the rule failed to redirect gives up.
        const timeval limit{5, 0};
        ::setsockopt(app.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        const bool connected = ::connect(app.get(), target.get(), target.length) == 0;
        // Only a redirected connection reaches the listener, which listens on loopback alone.
        EXPECT_EQ(connected, item.redirected || item.address[0] == 127) << int(item.address[3]);
        if (!connected) continue;
        FileDescriptor accepted(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_TRUE(accepted);
        // Both connected cases are accepted from the listener, and each must report the address it
        // was sent to as the original destination.
        EXPECT_EQ(originalDestination(accepted.get(), AF_INET), target.endpoint());
    }
}

// The kernel's record of an open TCP connection from `app` to `server` that no NAT translated, as
// a connection made while no table existed leaves it, or as `conntrack -I` inserts it. A SYN from
// the same port to the same server meets it and is not new.
class EstablishedEntry {
  public:
    // Builds a conntrack object for the app→server tuple, marked established, with a reply already
    // seen, and assured with a 600-second timeout; the reply tuple is derived as the inverse. IPv4
    // addresses are copied as stored in network order, while port() gives host order, hence htons.
    EstablishedEntry(const test::SocketAddress& app, const test::SocketAddress& server) : entry_(nfct_new()) {
        const int family = app.storage.ss_family;
        nfct_set_attr_u8(entry_, ATTR_L3PROTO, static_cast<uint8_t>(family));
        if (family == AF_INET) {
            const auto* from = reinterpret_cast<const sockaddr_in*>(&app.storage);
            const auto* to = reinterpret_cast<const sockaddr_in*>(&server.storage);
            nfct_set_attr_u32(entry_, ATTR_IPV4_SRC, from->sin_addr.s_addr);
            nfct_set_attr_u32(entry_, ATTR_IPV4_DST, to->sin_addr.s_addr);
        } else {
            const auto* from = reinterpret_cast<const sockaddr_in6*>(&app.storage);
            const auto* to = reinterpret_cast<const sockaddr_in6*>(&server.storage);
            nfct_set_attr(entry_, ATTR_IPV6_SRC, &from->sin6_addr);
            nfct_set_attr(entry_, ATTR_IPV6_DST, &to->sin6_addr);
        }
        nfct_set_attr_u8(entry_, ATTR_L4PROTO, IPPROTO_TCP);
        nfct_set_attr_u16(entry_, ATTR_PORT_SRC, htons(app.port()));
        nfct_set_attr_u16(entry_, ATTR_PORT_DST, htons(server.port()));
        nfct_set_attr_u8(entry_, ATTR_TCP_STATE, TCP_CONNTRACK_ESTABLISHED);
        nfct_set_attr_u32(entry_, ATTR_STATUS, IPS_SEEN_REPLY | IPS_ASSURED);
        nfct_set_attr_u32(entry_, ATTR_TIMEOUT, 600);
        nfct_setobjopt(entry_, NFCT_SOPT_SETUP_REPLY);  // the reply direction: the inverse
    }
    // Owns entry_; copies are deleted so that no two objects destroy the same entry.
    ~EstablishedEntry() { nfct_destroy(entry_); }
    EstablishedEntry(const EstablishedEntry&) = delete;
    EstablishedEntry& operator=(const EstablishedEntry&) = delete;

    // Each query opens its own handle and closes it afterwards; the result is false if the open
    // fails or the kernel rejects the request, leaving errno for the caller's strerror.
    bool insert() const { return query(NFCT_Q_CREATE); }
    // NFCT_Q_GET succeeds only while the kernel still holds an entry matching this tuple.
    bool exists() const { return query(NFCT_Q_GET); }

  private:
    bool query(nf_conntrack_query kind) const {
        nfct_handle* handle = nfct_open(CONNTRACK, 0);
        if (!handle) return false;
        const bool done = nfct_query(handle, kind, entry_) == 0;
        nfct_close(handle);
        return done;
    }

    // Created in the constructor, freed in the destructor, and never null-checked.
    nf_conntrack* entry_;
};

// A loopback TCP socket bound to a port of its own, not yet connected.
FileDescriptor unconnectedSocket(int family) {
    // Bound to port 0 so the kernel picks a free port; the local address is then known before
    // connect, which lets a conntrack entry be keyed to it in advance.
    FileDescriptor fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto any = test::SocketAddress::loopback(family, 0);
    // Any failure gives an empty descriptor, which the caller's ASSERT catches.
    if (!fd || ::bind(fd.get(), any.get(), any.length) != 0) return {};
    return fd;
}

// A SYN that meets a stale entry is not new to conntrack, so the nat chain never sees it: without
// the table's reset it would reach the server straight. Entries of connections no NAT translated
// are cleared when the table is installed, so that the app's next SYN from that port is redirected;
// one inserted afterwards (a privileged tool) gets the SYN reset.
TEST_F(NftablesRedirectTest, ASYNThatMeetsAStaleEntryIsRedirectedOrResetNeverPassedStraight) {
    for (int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        const int listener = family == AF_INET ? listener_.get() : listener6_.get();
        auto server = boundSocket(family, SOCK_STREAM);
        auto earlier = unconnectedSocket(family), later = unconnectedSocket(family);
        ASSERT_TRUE(server && earlier && later);
        const auto serverAddress = localAddress(server.get());
        // Inserted before the table exists, as a connection that was never translated would leave
        // its entry.
        const EstablishedEntry leftBefore(localAddress(earlier.get()), serverAddress);
        ASSERT_TRUE(leftBefore.insert()) << std::strerror(errno);

        auto redirect = NftablesRedirect::install(settings_, log_);
        ASSERT_NE(redirect, nullptr);
        // Install must flush this untranslated entry; otherwise the earlier socket's SYN would
        // match it and skip the nat chain.
        EXPECT_FALSE(leftBefore.exists()) << "the stale entry outlived the install";
        ASSERT_EQ(::connect(earlier.get(), serverAddress.get(), serverAddress.length), 0) << std::strerror(errno);
        FileDescriptor accepted(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_TRUE(accepted);
        EXPECT_EQ(originalDestination(accepted.get(), family), serverAddress.endpoint());

        const EstablishedEntry insertedAfter(localAddress(later.get()), serverAddress);
        ASSERT_TRUE(insertedAfter.insert()) << std::strerror(errno);
        // An entry inserted after install cannot be flushed in advance, so the table must reset
        // the SYN that meets it; connect then fails with ECONNREFUSED.
        EXPECT_NE(::connect(later.get(), serverAddress.get(), serverAddress.length), 0);
        EXPECT_EQ(errno, ECONNREFUSED) << std::strerror(errno);
        EXPECT_FALSE(isReadable(server.get())) << "the SYN reached the server past the redirect";
        EXPECT_FALSE(isReadable(listener));
        // Removes the table so the next family's iteration starts from a fresh install.
        redirect.reset();
    }
}

TEST_F(NftablesRedirectTest, DroppedDatagramsOfOneFlowNeverArrive) {
    auto redirect = NftablesRedirect::install(settings_, log_);
    ASSERT_NE(redirect, nullptr);
    for (int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        auto app = boundSocket(family, SOCK_DGRAM);
        auto other = boundSocket(family, SOCK_DGRAM);
        auto server = boundSocket(family, SOCK_DGRAM);
        ASSERT_TRUE(app && other && server);
        const auto serverAddress = localAddress(server.get());
        // Installs a drop for one app→server flow; a third socket of the same family shows that
        // other flows to that server are untouched.
        redirect->dropDatagrams(localAddress(app.get()).endpoint(), serverAddress.endpoint(), 600);

        const char byte = 'x';
        ::sendto(app.get(), &byte, 1, 0, serverAddress.get(), serverAddress.length);
        EXPECT_FALSE(isReadable(server.get()));
        const auto appAddress = localAddress(app.get());
        ::sendto(server.get(), &byte, 1, 0, appAddress.get(), appAddress.length);
        // The drop applies in both directions, so the server's datagram back to the app never
        // arrives either.
        EXPECT_FALSE(isReadable(app.get()));
        ::sendto(other.get(), &byte, 1, 0, serverAddress.get(), serverAddress.length);
        EXPECT_TRUE(isReadable(server.get()));
    }
}

TEST_F(NftablesRedirectTest, DropsManyFlowsOfBothFamiliesInOneStepLeavingOutOnesThatDoNotFit) {
    auto redirect = NftablesRedirect::install(settings_, log_);
    ASSERT_NE(redirect, nullptr);
    std::vector<FileDescriptor> apps;
    std::vector<DatagramEnds> flows;
    auto server4 = boundSocket(AF_INET, SOCK_DGRAM), server6 = boundSocket(AF_INET6, SOCK_DGRAM);
    ASSERT_TRUE(server4 && server6);
    // Even indices are IPv4 and odd ones IPv6, and each flow goes from its app to the server of
    // the same family.
    for (int i = 0; i < 6; ++i) {
        const int family = i % 2 == 0 ? AF_INET : AF_INET6;
        apps.push_back(boundSocket(family, SOCK_DGRAM));
        ASSERT_TRUE(apps.back());
        flows.push_back({localAddress(apps.back().get()).endpoint(),
                         localAddress((family == AF_INET ? server4 : server6).get()).endpoint()});
    }
    // A flow with an IPv4 source and an IPv6 destination is inserted at index 3, between valid
    // ones, to show it is left out without stopping the flows after it; apps keeps its own
    // indices, so the loop below is unaffected by the shift.
    flows.insert(flows.begin() + 3, DatagramEnds{{NetworkEndpoint::IPv4{127, 0, 0, 1}, 1000}, {NetworkEndpoint::IPv6{}, 443}});
    const auto linesBefore = sink_.entries().size();
    redirect->dropDatagrams(flows, 600);
    EXPECT_EQ(sink_.entries().size(), linesBefore + 1);  // the mixed one, told and left out
    for (size_t i = 0; i < apps.size(); ++i) {
        const int family = i % 2 == 0 ? AF_INET : AF_INET6;
        const auto serverAddress = localAddress((family == AF_INET ? server4 : server6).get());
        const char byte = 'x';
        // A drop in the output path makes sendto itself fail, which gives a check for every app
        // independent of what the servers receive.
        EXPECT_LT(::sendto(apps[i].get(), &byte, 1, 0, serverAddress.get(), serverAddress.length), 0) << i;
    }
    EXPECT_FALSE(isReadable(server4.get()));
    EXPECT_FALSE(isReadable(server6.get()));
}

TEST_F(NftablesRedirectTest, DatagramsOfMixedFamiliesAreRefusedWithALogLine) {
    auto redirect = NftablesRedirect::install(settings_, log_);
    ASSERT_NE(redirect, nullptr);
    const auto errorsBefore = sink_.entries().size();
    // An endpoint given as a name and an IPv4-to-IPv6 pair are both refused, each with one log
    // line.
    redirect->dropDatagrams({NetworkEndpoint::IPv4{127, 0, 0, 1}, 1000}, {NetworkEndpoint::Name{"example.com"}, 443}, 5);
    redirect->dropDatagrams({NetworkEndpoint::IPv4{127, 0, 0, 1}, 1000}, {NetworkEndpoint::IPv6{}, 443}, 5);
    EXPECT_EQ(sink_.entries().size(), errorsBefore + 2);
    // The IPv4 drop set must list no elements: neither refused flow is half-added.
    EXPECT_EQ(runCommand("nft list set inet tovrin dropped4").output.find("elements"), std::string::npos);
}

// A user's new connections to a destination that a connect of that user failed to are answered as
// its server answered, before the redirect could send them to the listener; another user's go to
// the listener, and so do the user's once the destination is forgotten. Forgetting an entry that
// already expired in the kernel is no failure.
TEST_F(NftablesRedirectTest, ConnectionsToAFailedDestinationMeetTheServersAnswerForItsUserOnly) {
    auto redirect = NftablesRedirect::install(settings_, log_);
    ASSERT_NE(redirect, nullptr);
    struct Case {
        ConnectFailure failure;
        int error;
        // Three of the four cases wait 2500 ms because an IPv6 socket only sees the ICMP error
        // after its SYN is sent again; the unanswered case needs just enough time to time out.
        int wait;  // milliseconds: an ICMP error reaches an IPv6 socket with its SYN sent again
    };
    const Case cases[] = {
        {ConnectFailure::refused, ECONNREFUSED, 2500},
        {ConnectFailure::hostUnreachable, EHOSTUNREACH, 2500},
        {ConnectFailure::networkUnreachable, ENETUNREACH, 2500},
        {ConnectFailure::unanswered, ETIMEDOUT, 300},
    };
    // Failed destinations are kept per user, so the entry is made for the effective user running
    // the test.
    const uint32_t user = ::geteuid();
    constexpr uid_t nobody = 65534;
    for (int family : {AF_INET, AF_INET6}) {
        const int listener = family == AF_INET ? listener_.get() : listener6_.get();
        for (const Case& item : cases) {
            SCOPED_TRACE(std::string(family == AF_INET ? "IPv4 " : "IPv6 ") + std::strerror(item.error));
            auto server = boundSocket(family, SOCK_STREAM);
            ASSERT_TRUE(server);
            const NetworkEndpoint destination = localAddress(server.get()).endpoint();
            const uint16_t port = destination.port;
            // The two optional fields are the failure before the change and after it: nullopt to a
            // failure adds the destination, and the reverse removes it.
            redirect->updateFailedDestinations(std::vector<FailedDestinationChange>{{user, destination, std::nullopt, item.failure}}, 600);
            // The connect must fail with the errno a real server would have caused, and neither
            // the listener nor the server may see it.
            EXPECT_EQ(test::connectError(family, port, item.wait), item.error);
            EXPECT_FALSE(isReadable(listener)) << "the connection reached the listener";
            EXPECT_FALSE(isReadable(server.get()));

            // Stays -1 if the switch to nobody fails, so the check below also catches a failed
            // setresuid.
            int othersError = -1;
            // The raw setresuid syscall changes the credentials of this thread only, whereas
            // glibc's wrapper would change every thread; the thread is joined before the test goes
            // on as its own user.
            std::thread([&] {
                if (::syscall(SYS_setresuid, nobody, nobody, nobody) == 0) othersError = test::connectError(family, port, 2000);
            }).join();
            EXPECT_EQ(othersError, 0) << std::strerror(othersError);
            // The other user's connection went to the listener, which now has it pending.
            EXPECT_TRUE(FileDescriptor(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)));

            redirect->updateFailedDestinations(std::vector<FailedDestinationChange>{{user, destination, item.failure, std::nullopt}}, 600);
            EXPECT_EQ(test::connectError(family, port, 2000), 0);
            EXPECT_TRUE(FileDescriptor(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)));
        }
    }
    const NetworkEndpoint gone{NetworkEndpoint::IPv4{127, 0, 0, 1}, 9};
    // A timeout of 0.001 lets the kernel expire the entry within the 50 ms sleep, so the removal
    // that follows finds nothing.
    redirect->updateFailedDestinations(std::vector<FailedDestinationChange>{{user, gone, std::nullopt, ConnectFailure::refused}}, 0.001);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    redirect->updateFailedDestinations(std::vector<FailedDestinationChange>{{user, gone, ConnectFailure::refused, std::nullopt}}, 600);
    // Removing the already expired entry must not produce any error-level line.
    for (const auto& entry : sink_.entries()) EXPECT_NE(entry.level, LogLevel::error) << entry.message;
}

// One datagram from `from` to the loopback port of `to`'s family; false with errno when the kernel
// refused it.
bool sendDatagram(int from, int family, uint16_t port) {
    const auto address = test::SocketAddress::loopback(family, port);
    const char byte = 'x';
    // Returns true only when the single byte was sent; on -1 errno holds the kernel's reason,
    // which the callers check.
    return ::sendto(from, &byte, 1, 0, address.get(), address.length) == 1;
}

// A killed process stops renewing its table's lease. Once the lease lapsed, new UDP flows are
// dropped as new TCP connections are refused, while lookups, the marked sockets' own datagrams and
// flows that had an answer still go out; a renewal lets new flows pass again.
TEST_F(NftablesRedirectTest, NewDatagramFlowsOtherThanLookupsAreDroppedWhileTheLeaseIsLapsed) {
    // A lease of 600 seconds holds through the setup below, so the answered flow is established
    // while new flows still pass.
    settings_.leaseSeconds = 600;
    auto redirect = NftablesRedirect::install(settings_, log_);
    ASSERT_NE(redirect, nullptr);
    for (int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        auto server = boundSocket(family, SOCK_DGRAM), resolver = boundSocket(family, SOCK_DGRAM, 53);
        auto answered = boundSocket(family, SOCK_DGRAM), app = boundSocket(family, SOCK_DGRAM);
        auto marked = boundSocket(family, SOCK_DGRAM);
        ASSERT_TRUE(server && resolver && answered && app && marked);
        ASSERT_EQ(::setsockopt(marked.get(), SOL_SOCKET, SO_MARK, &bypassMark, sizeof bypassMark), 0);
        const uint16_t serverPort = localAddress(server.get()).port();
        char byte;
        // A flow the server answered while the lease held.
        ASSERT_TRUE(sendDatagram(answered.get(), family, serverPort));
        ASSERT_EQ(::recv(server.get(), &byte, 1, 0), 1);
        ASSERT_TRUE(sendDatagram(server.get(), family, localAddress(answered.get()).port()));
        ASSERT_EQ(::recv(answered.get(), &byte, 1, 0), 1);

        // Shortening the lease to 0.2 s and sleeping 0.5 s makes it lapse; renewLease returns
        // nullopt on success.
        ASSERT_EQ(redirect->renewLease(0.2), std::nullopt);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_FALSE(sendDatagram(app.get(), family, serverPort));
        // A new flow is refused at send time with EPERM instead of being silently lost.
        EXPECT_EQ(errno, EPERM) << std::strerror(errno);
        EXPECT_FALSE(isReadable(server.get()));
        for (const int sender : {answered.get(), marked.get()}) {
            EXPECT_TRUE(sendDatagram(sender, family, serverPort)) << std::strerror(errno);
            // MSG_DONTWAIT: on loopback the datagram is already queued if it passed, so a blocking
            // recv could only hang.
            EXPECT_EQ(::recv(server.get(), &byte, 1, MSG_DONTWAIT), 1);
        }
        // Port 53 counts as a lookup and still passes while the lease is lapsed.
        EXPECT_TRUE(sendDatagram(app.get(), family, 53)) << std::strerror(errno);
        EXPECT_TRUE(isReadable(resolver.get()));

        // Renewing for 600 s lets the very app refused above start a new flow again.
        ASSERT_EQ(redirect->renewLease(600), std::nullopt);
        EXPECT_TRUE(sendDatagram(app.get(), family, serverPort)) << std::strerror(errno);
        EXPECT_TRUE(isReadable(server.get()));
    }
}

// The live host's redirect renews the lease while it is installed, so that a running filter's new
// UDP flows pass long after the first lease would have lapsed; removing it leaves nothing.
TEST_F(NftablesRedirectTest, TheHostsRedirectKeepsRenewingTheLeaseUntilRemoved) {
    // The lease is 2 seconds, renewed every 100 ms; the 3-second sleep outlasts the first lease,
    // so passing datagrams prove the renewals took effect.
    NftablesTrafficRedirect redirect("tovrin", bypassMark, log_, 2, std::chrono::milliseconds(100));
    ASSERT_TRUE(redirect.install(settings_.listenerPort));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    for (int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        auto server = boundSocket(family, SOCK_DGRAM), app = boundSocket(family, SOCK_DGRAM);
        ASSERT_TRUE(server && app);
        EXPECT_TRUE(sendDatagram(app.get(), family, localAddress(server.get()).port()))
            << std::strerror(errno);
        EXPECT_TRUE(isReadable(server.get()));
    }
    redirect.remove();
    EXPECT_FALSE(tableExists());
    // Renewals during normal operation must not log anything at error level.
    for (const auto& entry : sink_.entries()) EXPECT_NE(entry.level, LogLevel::error) << entry.message;
}

// A renewal that fails (the table was deleted by hand) is said once, not every interval, and so is
// the first that works again.
TEST_F(NftablesRedirectTest, ARenewalThatFailsIsLoggedOnceUntilOneWorksAgain) {
    // A 20 ms interval makes about ten renewals fail in the 200 ms waits below.
    NftablesTrafficRedirect redirect("tovrin", bypassMark, log_, 2, std::chrono::milliseconds(20));
    ASSERT_TRUE(redirect.install(settings_.listenerPort));
    // Counts messages containing the text, so repeats of the same report show up as a count above
    // 1.
    const auto lines = [&](const std::string& text) {
        size_t found = 0;
        for (const auto& message : sink_.messages()) found += message.find(text) != std::string::npos;
        return found;
    };
    // Deleting the table underneath the object makes every renewal fail until it is recreated.
    ASSERT_EQ(runCommand("nft delete table inet tovrin").status, 0);
    ASSERT_TRUE(test::eventually([&] { return lines("UDP lease not renewed") == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // ten renewals fail meanwhile
    EXPECT_EQ(lines("UDP lease not renewed"), 1u);

    // Reloads the same ruleset with nft directly, bypassing the object, so that its next renewal
    // finds the table again.
    test::TemporaryFile table(NftablesRedirect::ruleset(settings_));
    ASSERT_EQ(runCommand("nft -f " + table.path()).status, 0);
    ASSERT_TRUE(test::eventually([&] { return lines("UDP lease renewed again") == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // After recovery the failure count must still be 1: the failure was not reported again on the
    // way back.
    EXPECT_EQ(lines("UDP lease not renewed"), 1u);
    EXPECT_EQ(lines("UDP lease renewed again"), 1u);
}

}  // namespace
}  // namespace tovrin
