#include "TovrinPlatform/live/SocketOwnerLookup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

#include "TovrinPlatform/identity/LinuxProcessInfo.h"
#include "TovrinPlatform/live/ConnectingProcessRecords.h"
#include "TovrinPlatform/provider/FilterFlow.h"
#include "tests/support/LoopbackSockets.h"

namespace tovrin {
namespace {

using test::boundSocket;
using test::connectedSocket;
using test::localAddress;
using test::peerAddress;
using test::socketCookie;

struct Owner {
    uint32_t userID;
    uint32_t pid;
    friend bool operator==(const Owner&, const Owner&) = default;
};

std::optional<Owner> ownerOf(const SocketOwnerLookup& lookup, const SocketOwnerLookup::Connection& connection) {
    const auto owner = lookup.owner(connection);
    if (!owner || !owner->process) return std::nullopt;
    const AuditToken::Bytes& token = *owner->process;
    return Owner{*AuditToken::word(token, AuditToken::effectiveUserWord), *AuditToken::word(token, AuditToken::processWord)};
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
    const Owner self_{static_cast<uint32_t>(::geteuid()), static_cast<uint32_t>(::getpid())};
};

INSTANTIATE_TEST_SUITE_P(Families, SocketOwnerLookupTest, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto& info) { return info.param == AF_INET ? "IPv4" : "IPv6"; });

TEST_P(SocketOwnerLookupTest, FindsTheProcessOfItsOwnSockets) {
    auto server = boundSocket(GetParam(), SOCK_STREAM);
    ASSERT_TRUE(server);
    auto client = connectedSocket(GetParam(), localAddress(server.get()).port());
    ASSERT_TRUE(client);
    const SocketOwnerLookup::Connection connection{FilterFlow::tcp, localAddress(client.get()).endpoint(),
                                                   peerAddress(client.get()).endpoint()};
    EXPECT_EQ(lookup_.socket(connection),
              (SocketOwnerLookup::Socket{inodeOf(client.get()), self_.userID, socketCookie(client.get())}));
    EXPECT_EQ(ownerOf(lookup_, connection), self_);

    // A datagram socket is found by the flow it sends, connected or not.
    auto receiver = boundSocket(GetParam(), SOCK_DGRAM);
    auto sender = boundSocket(GetParam(), SOCK_DGRAM);
    ASSERT_TRUE(receiver && sender);
    const auto remote = localAddress(receiver.get()).endpoint();
    const SocketOwnerLookup::Connection flow{FilterFlow::udp, localAddress(sender.get()).endpoint(), remote};
    EXPECT_EQ(lookup_.socket(flow),
              (SocketOwnerLookup::Socket{inodeOf(sender.get()), self_.userID, socketCookie(sender.get())}));
    EXPECT_EQ(ownerOf(lookup_, flow), self_);
    const auto target = localAddress(receiver.get());
    ASSERT_EQ(::connect(sender.get(), target.get(), target.length), 0);
    EXPECT_EQ(lookup_.socket(flow),
              (SocketOwnerLookup::Socket{inodeOf(sender.get()), self_.userID, socketCookie(sender.get())}));
}

TEST_P(SocketOwnerLookupTest, ClosedOrUnknownSocketsHaveNoOwner) {
    auto server = boundSocket(GetParam(), SOCK_STREAM);
    ASSERT_TRUE(server);
    auto client = connectedSocket(GetParam(), localAddress(server.get()).port());
    ASSERT_TRUE(client);
    FileDescriptor accepted(::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
    const SocketOwnerLookup::Connection connection{FilterFlow::tcp, localAddress(client.get()).endpoint(),
                                                   peerAddress(client.get()).endpoint()};
    client.reset();
    accepted.reset();
    EXPECT_EQ(lookup_.owner(connection), std::nullopt);

    auto unknown = connection;
    unknown.remote.port = static_cast<uint16_t>(unknown.remote.port + 1);
    EXPECT_EQ(lookup_.owner(unknown), std::nullopt);
    EXPECT_EQ(lookup_.owner({FilterFlow::tcp, {NetworkEndpoint::Name{"localhost"}, 1}, connection.remote}), std::nullopt);
}

// A forked child that runs `inChild` (only calls that are safe after fork), reports that it did,
// and then keeps what it holds (its own sockets and those it inherited) until this is destroyed.
class HoldingChild {
  public:
    template <class InChild>
    explicit HoldingChild(InChild&& inChild) {
        int ready[2], release[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            if (!inChild()) ::_exit(1);
            char byte = 1;
            if (::write(ready[1], &byte, 1) != 1) ::_exit(2);
            [[maybe_unused]] auto ignored = ::read(release[0], &byte, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char byte = 0;
        ready_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~HoldingChild() {
        if (release_ >= 0) ::close(release_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    HoldingChild(const HoldingChild&) = delete;
    HoldingChild& operator=(const HoldingChild&) = delete;

    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool ready_ = false;
};

// The owner of the socket a forked child opens as `user`, and then the owner of `other` (whose
// socket `otherSocket` the child closes, so as not to share it), both looked up while the child still
// holds its own socket.
std::pair<std::optional<Owner>, std::optional<Owner>> ownersWithChildSocket(
    const SocketOwnerLookup& lookup, int family, uint32_t user, const SocketOwnerLookup::Connection& other,
    int otherSocket, pid_t& child) {
    auto server = boundSocket(family, SOCK_STREAM);
    if (!server) return {};
    const auto serverAddress = localAddress(server.get());
    const HoldingChild holder([&] {
        ::close(otherSocket);
        if (::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0) return false;
        const int fd = ::socket(family, SOCK_STREAM, 0);
        return ::connect(fd, serverAddress.get(), serverAddress.length) == 0;
    });
    child = holder.pid();
    FileDescriptor accepted(holder.ready() ? ::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC) : -1);
    std::pair<std::optional<Owner>, std::optional<Owner>> owners;
    if (accepted) {
        owners.first = ownerOf(lookup, {FilterFlow::tcp, peerAddress(accepted.get()).endpoint(), serverAddress.endpoint()});
        owners.second = ownerOf(lookup, other);
    }
    return owners;
}

TEST_P(SocketOwnerLookupTest, FindsTheSocketsOfOtherProcessesAndUsers) {
    if (::geteuid() != 0) GTEST_SKIP() << "running a process as another user needs root";
    auto server = boundSocket(GetParam(), SOCK_STREAM);
    ASSERT_TRUE(server);
    auto own = connectedSocket(GetParam(), localAddress(server.get()).port());
    ASSERT_TRUE(own);
    const SocketOwnerLookup::Connection ownConnection{FilterFlow::tcp, localAddress(own.get()).endpoint(),
                                                      peerAddress(own.get()).endpoint()};
    // A process of this same user is found first, so its answer must not stand for the next socket.
    for (const uint32_t user : {self_.userID, 65534u}) {
        SCOPED_TRACE(user);
        pid_t child = -1;
        const auto [childs, owns] = ownersWithChildSocket(lookup_, GetParam(), user, ownConnection, own.get(), child);
        EXPECT_EQ(childs, (Owner{user, static_cast<uint32_t>(child)}));
        EXPECT_EQ(owns, self_);
    }
}

// The search remembers where sockets were; what it remembers must never stand for the answer.
// Sockets are looked up at every kind of descriptor number (a reused one, the lowest free one among
// many open sockets, a high one made with dup), and after a socket found here moved to a child.
TEST_P(SocketOwnerLookupTest, FindsSocketsWhereverTheirDescriptorsAreAndAfterTheyMove) {
    auto server = boundSocket(GetParam(), SOCK_STREAM);
    ASSERT_TRUE(server);
    ASSERT_EQ(::listen(server.get(), 512), 0);
    const uint16_t port = localAddress(server.get()).port();
    auto connectionOf = [](int client) {
        return SocketOwnerLookup::Connection{FilterFlow::tcp, localAddress(client).endpoint(),
                                             peerAddress(client).endpoint()};
    };
    std::vector<FileDescriptor> open;
    for (int index = 0; index < 200; ++index) {
        open.push_back(connectedSocket(GetParam(), port));
        open.emplace_back(::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_TRUE(open.back());
    }
    EXPECT_EQ(ownerOf(lookup_, connectionOf(open[0].get())), self_);

    open[100].reset();
    open[50].reset();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto client = connectedSocket(GetParam(), port);  // the lowest free number, then a reused one
        FileDescriptor accepted(::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_TRUE(client);
        EXPECT_EQ(ownerOf(lookup_, connectionOf(client.get())), self_);
        FileDescriptor high(::fcntl(client.get(), F_DUPFD_CLOEXEC, 900));
        ASSERT_TRUE(high);
        const auto connection = connectionOf(client.get());
        client.reset();
        EXPECT_EQ(ownerOf(lookup_, connection), self_);
    }

    // The socket of open[0] goes to a child, and this process closes its own descriptor of it.
    const auto moved = connectionOf(open[0].get());
    const HoldingChild holder([] { return true; });
    ASSERT_TRUE(holder.ready());
    open[0].reset();
    EXPECT_EQ(ownerOf(lookup_, moved), (Owner{self_.userID, static_cast<uint32_t>(holder.pid())}));
}

// With the kernel's records, a socket belongs to the process that connected it, even while another
// holds it too; once that process ended, its record names nobody, and the socket's holders are
// searched for as without records.
TEST(SocketOwnerLookupRecordsTest, TheProcessThatConnectedASocketOwnsIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "recording connecting processes and running another user need root";
    const ConnectingProcessRecords records;
    if (!records.active())
        GTEST_SKIP() << "this kernel does not let the records be made: " << records.failure();
    LinuxProcessInfo processes;
    const SocketOwnerLookup lookup(processes, &records);
    const Owner self{static_cast<uint32_t>(::geteuid()), static_cast<uint32_t>(::getpid())};
    constexpr uint32_t nobody = 65534;

    auto server = boundSocket(AF_INET, SOCK_STREAM);
    ASSERT_TRUE(server);
    const auto serverAddress = localAddress(server.get());
    FileDescriptor shared(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(shared);
    SocketOwnerLookup::Connection connection{};
    pid_t connector = -1;
    {
        // Made here, connected by a child of another user while this process holds it as well.
        const HoldingChild child([&] {
            return ::setresgid(nobody, nobody, nobody) == 0 && ::setresuid(nobody, nobody, nobody) == 0 &&
                   ::connect(shared.get(), serverAddress.get(), serverAddress.length) == 0;
        });
        ASSERT_TRUE(child.ready());
        connector = child.pid();
        connection = {FilterFlow::tcp, localAddress(shared.get()).endpoint(), serverAddress.endpoint()};
        EXPECT_EQ(ownerOf(lookup, connection), (Owner{nobody, static_cast<uint32_t>(connector)}));
        // The socket stays the user's it was made for, whoever connected it.
        const std::optional<SocketOwner> owner = lookup.owner(connection);
        ASSERT_TRUE(owner);
        EXPECT_EQ(owner->user, self.userID);
    }
    EXPECT_EQ(ownerOf(lookup, connection), self);
}

// A record names the process at its process id only if that process ran when the record was made:
// one started later has the id of an ended one.
TEST(SocketOwnerLookupRecordsTest, ARecordOlderThanTheProcessAtItsIdNamesNoOne) {
    const uint64_t tick = 1'000'000'000 / static_cast<uint64_t>(::sysconf(_SC_CLK_TCK));
    struct Case {
        uint32_t startTick;
        uint64_t recordTick;
        bool named;
    };
    const Case cases[] = {
        {1000, 1000, true},  // connected in the tick it started
        {1000, 5000, true},
        {1000, 999, false},                     // started after the record: a reused process id
        {0xffff'fff0u, 0x1'0000'0010u, true},   // the token's 32 bits of start time wrapped since
        {0x0000'0010u, 0x0'ffff'fff0u, false},  // started after the wrap, the record before it
    };
    for (const Case& example : cases) {
        SCOPED_TRACE(example.recordTick);
        const AuditToken::Bytes token = AuditToken::make(0, 42, example.startTick);
        EXPECT_EQ(SocketOwnerLookup::wasRunningAt(token, example.recordTick * tick + tick / 2),
                  example.named);
    }
}

}  // namespace
}  // namespace tovrin
