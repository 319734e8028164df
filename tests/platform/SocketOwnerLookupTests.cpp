/*
 * Tests SocketOwnerLookup against real loopback sockets, once per address family through the
 * parameterised fixture. The lookup maps a protocol and two endpoints to a socket (its inode and
 * user id) and to an owner audit token. ownerOf reduces that token to the effective user and
 * process id. The cases cover the test's own stream and datagram sockets, connections that are
 * closed or match nothing, and, as root, a socket of a forked child running as nobody.
 */
#include "TovrinPlatform/SocketOwnerLookup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TovrinPlatform/FilterFlow.h"
#include "TovrinPlatform/LinuxProcessInfo.h"
#include "tests/support/LoopbackSockets.h"

namespace tovrin {
namespace {

using test::boundSocket;
using test::connectedSocket;
using test::localAddress;
using test::peerAddress;

// The two audit-token words the tests compare; defaulted equality lets EXPECT_EQ compare whole
// owners.
struct Owner {
    uint32_t userID;
    uint32_t pid;
    friend bool operator==(const Owner&, const Owner&) = default;
};

// Yields nullopt when the lookup finds no owner; otherwise it dereferences both words, assuming
// the token holds them.
std::optional<Owner> ownerOf(const SocketOwnerLookup& lookup, const SocketOwnerLookup::Connection& connection) {
    const auto token = lookup.owner(connection);
    if (!token) return std::nullopt;
    return Owner{*AuditToken::word(*token, AuditToken::effectiveUserWord), *AuditToken::word(*token, AuditToken::processWord)};
}

// The inode the kernel gave a socket, read from its descriptor: the lookup's answer must name it.
uint64_t inodeOf(int fd) {
    struct stat status {};
    ::fstat(fd, &status);
    return status.st_ino;
}

class SocketOwnerLookupTest : public ::testing::TestWithParam<int> {
  protected:
    LinuxProcessInfo processes_;
    SocketOwnerLookup lookup_{processes_};
    // The expected owner of every socket the test opens itself.
    const Owner self_{static_cast<uint32_t>(::geteuid()), static_cast<uint32_t>(::getpid())};
};

INSTANTIATE_TEST_SUITE_P(Families, SocketOwnerLookupTest, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto& info) { return info.param == AF_INET ? "IPv4" : "IPv6"; });

TEST_P(SocketOwnerLookupTest, FindsTheProcessOfItsOwnSockets) {
    auto server = boundSocket(GetParam(), SOCK_STREAM);
    ASSERT_TRUE(server);
    auto client = connectedSocket(GetParam(), localAddress(server.get()).port());
    ASSERT_TRUE(client);
    // The connection as seen from the client: its own address is local and the server's is remote.
    const SocketOwnerLookup::Connection connection{FilterFlow::tcp, localAddress(client.get()).endpoint(),
                                                   peerAddress(client.get()).endpoint()};
    EXPECT_EQ(lookup_.socket(connection), (SocketOwnerLookup::Socket{inodeOf(client.get()), self_.userID}));
    EXPECT_EQ(ownerOf(lookup_, connection), self_);

    // A datagram socket is found by the flow it sends, connected or not.
    auto receiver = boundSocket(GetParam(), SOCK_DGRAM);
    auto sender = boundSocket(GetParam(), SOCK_DGRAM);
    ASSERT_TRUE(receiver && sender);
    const auto remote = localAddress(receiver.get()).endpoint();
    const SocketOwnerLookup::Connection flow{FilterFlow::udp, localAddress(sender.get()).endpoint(), remote};
    EXPECT_EQ(lookup_.socket(flow), (SocketOwnerLookup::Socket{inodeOf(sender.get()), self_.userID}));
    EXPECT_EQ(ownerOf(lookup_, flow), self_);
    const auto target = localAddress(receiver.get());
    // After connecting, the same flow must still find the same sender socket.
    ASSERT_EQ(::connect(sender.get(), target.get(), target.length), 0);
    EXPECT_EQ(lookup_.socket(flow), (SocketOwnerLookup::Socket{inodeOf(sender.get()), self_.userID}));
}

TEST_P(SocketOwnerLookupTest, ClosedOrUnknownSocketsHaveNoOwner) {
    auto server = boundSocket(GetParam(), SOCK_STREAM);
    ASSERT_TRUE(server);
    auto client = connectedSocket(GetParam(), localAddress(server.get()).port());
    ASSERT_TRUE(client);
    // The server end is accepted so that both ends can be closed; with both gone, the connection
    // has no owner.
    FileDescriptor accepted(::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
    const SocketOwnerLookup::Connection connection{FilterFlow::tcp, localAddress(client.get()).endpoint(),
                                                   peerAddress(client.get()).endpoint()};
    client.reset();
    accepted.reset();
    EXPECT_EQ(lookup_.owner(connection), std::nullopt);

    auto unknown = connection;
    // A remote port one past the real one matches no socket.
    unknown.remote.port = static_cast<uint16_t>(unknown.remote.port + 1);
    EXPECT_EQ(lookup_.owner(unknown), std::nullopt);
    // A local endpoint given by host name rather than by address finds no owner.
    EXPECT_EQ(lookup_.owner({FilterFlow::tcp, {NetworkEndpoint::Name{"localhost"}, 1}, connection.remote}), std::nullopt);
}

TEST_P(SocketOwnerLookupTest, FindsASocketOfAnotherUsersProcess) {
    if (::geteuid() != 0) GTEST_SKIP() << "running a process as another user needs root";
    constexpr uint32_t nobody = 65534;
    auto server = boundSocket(GetParam(), SOCK_STREAM);
    ASSERT_TRUE(server);
    const auto serverAddress = localAddress(server.get());
    // Through ready, the child reports that it connected; closing release lets it exit, so its
    // socket lives through the lookup.
    int ready[2], release[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only calls that are safe after fork: become nobody, connect, report, wait to be released.
        ::close(ready[0]);
        ::close(release[1]);
        // The group is dropped before the user, since without root the group could no longer be
        // changed; exit codes 1 to 3 tell which step failed.
        if (::setresgid(nobody, nobody, nobody) != 0 || ::setresuid(nobody, nobody, nobody) != 0) ::_exit(1);
        const int fd = ::socket(GetParam(), SOCK_STREAM, 0);
        if (::connect(fd, serverAddress.get(), serverAddress.length) != 0) ::_exit(2);
        char byte = 1;
        if (::write(ready[1], &byte, 1) != 1) ::_exit(3);
        // Blocks until the parent closes the write end of release, when read returns 0.
        [[maybe_unused]] auto ignored = ::read(release[0], &byte, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char byte = 0;
    // If the child exited early, its write end closed and read returns 0, so connected is false.
    const bool connected = ::read(ready[0], &byte, 1) == 1;
    // With -1 the descriptor is empty, so the lookup below is skipped.
    FileDescriptor accepted(connected ? ::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC) : -1);
    std::optional<Owner> owner;
    if (accepted) {
        // Seen from the child's side: the accepted socket's peer is the child's address, and the
        // server is remote.
        owner = ownerOf(lookup_, {FilterFlow::tcp, peerAddress(accepted.get()).endpoint(), serverAddress.endpoint()});
    }
    ::close(release[1]);
    ::close(ready[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Asserts come after waitpid, so the child is reaped even when it failed.
    ASSERT_TRUE(connected);
    EXPECT_EQ(owner, (Owner{nobody, static_cast<uint32_t>(child)}));
}

}  // namespace
}  // namespace tovrin
