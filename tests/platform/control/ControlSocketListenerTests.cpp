// The control socket with real peers: the test process's own sockets, and forked processes that
// connect, hold connections under other users, or exit while they are being checked. The listener
// runs in the test process with a test service, real workers and a manual timer scheduler.
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "TovrinCore/TovrinFilterXPC.h"
#include "TovrinPlatform/control/ControlFrameReader.h"
#include "TovrinPlatform/control/ControlSocketListener.h"
#include "TovrinPlatform/control/ControlWire.h"
#include "TovrinPlatform/log/Logger.h"
#include "TovrinPlatform/system/LinuxScheduler.h"
#include "TovrinPlatform/testing/CapturingLogSink.h"
#include "TovrinPlatform/testing/FakeControlPeerChecker.h"
#include "TovrinPlatform/testing/ManualClock.h"
#include "TovrinPlatform/testing/ManualScheduler.h"
#include "TovrinPlatform/testing/TemporaryFolder.h"
#include "tests/support/ForkedChild.h"

namespace tovrin {
namespace {

using namespace std::chrono_literals;
using Method = TovrinFilterXPC::Method;
using test::Child;
using test::Signal;

// Waits for something another thread or process does; the bound only keeps a broken test from
// hanging, nothing depends on how long it takes.
bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 30000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return condition();
}

// Answers by method: status with the peer's user and the request's id; profiles with a large
// block of data; paused-until is held for the test to answer; may-change is never answered;
// set-profiles is answered twice.
class TestService final : public ControlService {
  public:
    class Session final : public ControlSession {
      public:
        Session(TestService& service, ControlPeer peer) : service_(service), peer_(peer) {}
        uint32_t largestRequest() const override { return service_.largestRequest; }
        bool isAdministrator() const override { return service_.administrators.contains(peer_.uid); }
        void handle(ControlRequest request, ControlReplier reply) override {
            service_.handled.fetch_add(1);
            switch (static_cast<Method>(request.method)) {
                case Method::status:
                    return reply({ControlValue(uint64_t{peer_.uid}), ControlValue(request.id)});
                case Method::profiles:
                    return reply({ControlValue(std::in_place_type<ControlData>,
                                               std::string(service_.largeReply, 'x'))});
                case Method::pausedUntil:
                case Method::trafficRecords: {  // answered later, as a task answers
                    std::lock_guard lock(service_.mutex_);
                    service_.held_.push_back(std::move(reply));
                    return;
                }
                case Method::setProfiles:
                    reply({ControlValue(true)});
                    return reply({ControlValue(false)});
                default: return;  // unanswered
            }
        }

      private:
        TestService& service_;
        const ControlPeer peer_;
    };

    std::unique_ptr<ControlSession> open(const ControlPeer& peer) override {
        std::lock_guard lock(mutex_);
        opened_.push_back(peer);
        return std::make_unique<Session>(*this, peer);
    }

    std::vector<ControlPeer> opened() const {
        std::lock_guard lock(mutex_);
        return opened_;
    }
    size_t heldCount() const {
        std::lock_guard lock(mutex_);
        return held_.size();
    }
    std::vector<ControlReplier> takeHeld() {
        std::lock_guard lock(mutex_);
        return std::exchange(held_, {});
    }

    std::atomic<size_t> handled = 0;
    size_t largeReply = 1 << 20;
    std::set<uint32_t> administrators{0};
    uint32_t largestRequest = ControlWire::maximumBodySize;

  private:
    mutable std::mutex mutex_;
    std::vector<ControlPeer> opened_;
    std::vector<ControlReplier> held_;
};

// A client socket in the test process that can also misbehave.
class RawClient {
  public:
    explicit RawClient(const std::filesystem::path& path) {
        descriptor_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const timeval guard{30, 0};
        ::setsockopt(descriptor_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        connected_ = ::connect(descriptor_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() { ::close(descriptor_); }

    bool connected() const { return connected_; }
    // Sends once the listener greeted this client; nothing when it closed the connection instead.
    void send(std::string_view bytes) {
        if (awaitGreeting()) sendAtOnce(bytes);
    }
    // Sends without waiting for the greeting.
    void sendAtOnce(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t count = ::send(descriptor_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (count <= 0) return;
            bytes.remove_prefix(static_cast<size_t>(count));
        }
    }
    void request(uint64_t id, Method method, std::vector<ControlValue> arguments = {}) {
        send(ControlWire::encode(ControlRequest{id, static_cast<uint8_t>(method), std::move(arguments)}));
    }
    // Whether the listener greeted this client; false when the connection ended first.
    bool awaitGreeting() {
        while (!greeted_ && !closed_) {
            const auto body = nextBody();
            if (!body) return false;
            greeted_ = ControlWire::isGreeting(*body);
            if (!greeted_) return false;
        }
        return greeted_;
    }
    // The next reply; none when the connection ended first (see wasClosed) or the guard ran out.
    std::optional<ControlReply> next() {
        if (!awaitGreeting()) return std::nullopt;
        const auto body = nextBody();
        if (!body) return std::nullopt;
        return ControlWire::decodeReply(*body);
    }
    // The next frame's body; none when the connection ended first or the guard ran out. The
    // listener's closing frame is kept as the reason, and the end read after it.
    std::optional<std::vector<uint8_t>> nextBody() {
        std::array<uint8_t, 64 * 1024> chunk;
        while (true) {
            if (const auto body = reader_.next()) {
                if (const auto reason = ControlWire::closingReason(*body)) {
                    reason_ = reason;
                    continue;
                }
                return std::vector<uint8_t>(body->begin(), body->end());
            }
            const ssize_t count = ::recv(descriptor_, chunk.data(), chunk.size(), 0);
            if (count == 0 || (count < 0 && errno == ECONNRESET)) {
                closed_ = true;
                return std::nullopt;
            }
            if (count < 0) return std::nullopt;
            reader_.append(std::span(chunk.data(), static_cast<size_t>(count)));
        }
    }
    // Whether the filter closed the connection before sending anything more.
    bool closedWithoutReply() { return !next().has_value() && closed_; }
    // Whether it did, telling this reason.
    bool closedFor(ControlWire::CloseReason reason) { return closedWithoutReply() && reason_ == reason; }
    std::optional<ControlWire::CloseReason> reason() const { return reason_; }
    // Reads and drops up to `count` bytes.
    void discard(size_t count) {
        std::vector<uint8_t> bytes(count);
        size_t read = 0;
        while (read < count) {
            const ssize_t got = ::recv(descriptor_, bytes.data() + read, count - read, 0);
            if (got <= 0) return;
            read += static_cast<size_t>(got);
        }
    }
    void endRequests() { ::shutdown(descriptor_, SHUT_WR); }

    int descriptor() const { return descriptor_; }

  private:
    int descriptor_ = -1;
    bool connected_ = false;
    bool greeted_ = false;
    bool closed_ = false;
    std::optional<ControlWire::CloseReason> reason_;
    ControlFrameReader reader_;
};

// A forked child of this multithreaded process may only make system calls until it ends (no
// allocation, no locks), so everything it sends is prepared before the fork.
struct RawChildIO {
    sockaddr_un address{};
    std::string statusFrame = ControlWire::encode(ControlRequest{1, 1, {}});

    explicit RawChildIO(const std::filesystem::path& path) {
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    }
    int connect() const {
        const int descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const timeval guard{30, 0};
        ::setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
        if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return -1;
        return descriptor;
    }
    static bool readExactly(int descriptor, uint8_t* into, size_t count) {
        for (size_t read = 0; read < count;) {
            const ssize_t got = ::read(descriptor, into + read, count - read);
            if (got <= 0) return false;
            read += static_cast<size_t>(got);
        }
        return true;
    }
    // Reads the greeting; false when the connection ended without one.
    static bool greeted(int descriptor) {
        uint8_t greeting[6];
        return readExactly(descriptor, greeting, sizeof greeting) && greeting[3] == 2 && greeting[5] == 3;
    }
    // The reason of the closing frame that comes instead of the greeting; 0 when none comes.
    static char closingReason(int descriptor) {
        uint8_t frame[7];
        return readExactly(descriptor, frame, sizeof frame) && frame[3] == 3 && frame[5] == 4
                   ? static_cast<char>(frame[6])
                   : 0;
    }
    // Waits for the greeting, sends a status request and reads its reply; false when the
    // connection ended without one.
    bool roundTrip(int descriptor) const {
        if (!greeted(descriptor)) return false;
        // MSG_NOSIGNAL: a connection the filter closed must not kill the child.
        if (::send(descriptor, statusFrame.data(), statusFrame.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(statusFrame.size())) {
            return false;
        }
        uint8_t header[4];
        uint8_t body[256];
        if (!readExactly(descriptor, header, sizeof header)) return false;
        const size_t length = (size_t{header[0]} << 24) | (size_t{header[1]} << 16) | (size_t{header[2]} << 8) | header[3];
        return length <= sizeof body && readExactly(descriptor, body, length);
    }
};

// The first bytes of a request of `length` body bytes: its header and `part` bytes of the body.
std::string beginRequest(uint32_t length, size_t part) {
    const char header[4] = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                            static_cast<char>(length >> 8), static_cast<char>(length)};
    return std::string(header, 4) + std::string(part, 'x');
}

// A child that holds connections of its user: it says how many were served once ready, and ends
// when told done.
struct Holder {
    std::unique_ptr<Signal> ready = std::make_unique<Signal>();
    std::unique_ptr<Signal> done = std::make_unique<Signal>();
    std::unique_ptr<Child> child;
};

class ControlSocketListenerTests : public ::testing::Test {
  protected:
    void SetUp() override {
        // Children under other users must reach the socket in its folder.
        ::chmod(folder.path().c_str(), 0755);
        path = *ControlSocketListener::socketPath("org.tovrin.test", folder.path());
        listener = ControlSocketListener::open(path, parts(), limits);
        ASSERT_NE(listener, nullptr);
        sink.clear();  // the line that says how peers' programs are confirmed
    }

    ControlSocketListener::Parts parts() { return {checker, service, work, timers, logger}; }

    // A status round trip from the test process.
    bool served() {
        RawClient client(path);
        client.request(1, Method::status);
        const auto reply = client.next();
        return reply && reply->values;
    }

    TemporaryFolder folder;
    LinuxScheduler work{4};
    ManualClock clock;
    ManualScheduler timers{clock};
    FakeControlPeerChecker checker;
    TestService service;
    CapturingLogSink sink;
    Logger logger{"Tovrin.filter", "lifecycle", sink};
    // Connections are never idle for long here but in the idle test, whose time-outs would
    // otherwise wait among those the other tests count.
    ControlSocketListener::Limits limits = [] {
        ControlSocketListener::Limits limits;
        limits.idleSeconds = std::numeric_limits<double>::infinity();
        return limits;
    }();
    std::filesystem::path path;
    std::unique_ptr<ControlSocketListener> listener;  // declared last: it goes first
};

TEST_F(ControlSocketListenerTests, AnAdmittedPeerIsServedAndRepliesFindTheirRequestsInAnyOrder) {
    RawClient client(path);
    ASSERT_TRUE(client.connected());
    client.request(7, Method::pausedUntil);  // held
    client.request(8, Method::status);
    const auto first = client.next();
    ASSERT_TRUE(first && first->values);
    EXPECT_EQ(first->id, 8u);
    EXPECT_EQ(*first->values, (std::vector<ControlValue>{ControlValue(uint64_t{::geteuid()}), ControlValue(uint64_t{8})}));

    ASSERT_TRUE(eventually([&] { return service.heldCount() == 1; }));
    for (ControlReplier& held : service.takeHeld()) held({ControlValue(0.0)});
    const auto second = client.next();
    ASSERT_TRUE(second && second->values);
    EXPECT_EQ(second->id, 7u);
    EXPECT_EQ(second->method, static_cast<uint8_t>(Method::pausedUntil));

    // The check saw this very process, pinned by a pidfd; the session got its user and id.
    ASSERT_EQ(checker.checked().size(), 1u);
    EXPECT_EQ(checker.checked()[0].pid, ::getpid());
    EXPECT_GE(checker.checked()[0].pidfd, 0);
    ASSERT_EQ(service.opened().size(), 1u);
    EXPECT_EQ(service.opened()[0].uid, ::geteuid());
    EXPECT_EQ(service.opened()[0].pid, ::getpid());
}

TEST_F(ControlSocketListenerTests, EveryRequestIsAnsweredExactlyOnce) {
    RawClient client(path);
    client.request(1, Method::mayChange);    // the session lets its replier go uncalled
    client.request(2, Method::setProfiles, {ControlValue(std::in_place_type<ControlData>, std::nullopt)});  // replied twice
    client.request(3, Method::status);
    const auto dropped = client.next();
    ASSERT_TRUE(dropped.has_value());
    EXPECT_EQ(dropped->id, 1u);
    EXPECT_FALSE(dropped->values.has_value());  // "not answered", so the client does not wait
    const auto twice = client.next();
    ASSERT_TRUE(twice && twice->values);
    EXPECT_EQ(twice->id, 2u);
    EXPECT_EQ(*twice->values, std::vector<ControlValue>{ControlValue(true)});
    const auto last = client.next();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->id, 3u);  // no second reply to request 2 came in between
}

TEST_F(ControlSocketListenerTests, APeerTheCheckerRefusesIsClosedWithoutAReplyOrALogLine) {
    checker.setAdmits(false);
    RawClient client(path);
    client.request(1, Method::status);
    EXPECT_TRUE(client.closedWithoutReply());
    EXPECT_FALSE(client.reason().has_value());  // not a word to a program the checker refused
    EXPECT_TRUE(service.opened().empty());
    EXPECT_EQ(service.handled.load(), 0u);
    EXPECT_TRUE(sink.entries().empty());
    checker.setAdmits(true);
    EXPECT_TRUE(served());
}

TEST_F(ControlSocketListenerTests, APeerThatExitsWhileItIsCheckedIsRefusedThoughTheCheckerAdmits) {
    const RawChildIO io(path);
    const Signal connected;
    std::promise<pid_t> checking;
    std::promise<void> release;
    auto released = release.get_future().share();
    // The test process itself is checked by the test's later round trip; only the child waits.
    checker.duringCheck([&, self = ::getpid()](const ControlPeer& peer) {
        if (peer.pid == self) return;
        checking.set_value(peer.pid);
        released.wait();
    });
    Child child([&] {
        (void)io.connect();
        connected.raise();
        ::pause();
    });
    ASSERT_EQ(connected.await(), 1);
    auto checked = checking.get_future();
    ASSERT_EQ(checked.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(checked.get(), child.pid());
    // The peer ends and is reaped while its check runs: its process id is free for anyone.
    child.stop();
    release.set_value();

    EXPECT_TRUE(eventually([&] { return listener->openConnections() == 0; }));
    EXPECT_TRUE(service.opened().empty());
    EXPECT_EQ(service.handled.load(), 0u);
    EXPECT_TRUE(served());
}

TEST_F(ControlSocketListenerTests, APeerThatChangesItsUserWhileItIsCheckedIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing a process's user needs root";
    const RawChildIO io(path);
    const Signal go;
    const Signal changed;
    const Signal result;
    std::promise<void> checked;
    checker.duringCheck([&](const ControlPeer&) {
        go.raise();
        changed.await();
        checked.set_value();
    });
    Child child([&] {
        const int descriptor = io.connect();
        go.await();
        (void)!::setresuid(60001, 60001, 60001);
        changed.raise();
        uint8_t byte;
        // The connection ends without a reply (closed, or reset with the request unread): 1.
        const ssize_t got = ::read(descriptor, &byte, 1);
        result.raise(got == 0 || (got < 0 && errno == ECONNRESET) ? 1 : 2);
        ::pause();
    });
    EXPECT_EQ(result.await(), 1);
    ASSERT_EQ(checked.get_future().wait_for(30s), std::future_status::ready);  // the hook is done with the pipes
    EXPECT_TRUE(service.opened().empty());
}

// A one-byte message with room for one descriptor passed along (SCM_RIGHTS).
struct DescriptorMessage {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    char byte = 0;
    iovec vector{&byte, 1};
    msghdr header{};

    DescriptorMessage() {
        header.msg_iov = &vector;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
    }
    DescriptorMessage(const DescriptorMessage&) = delete;
    DescriptorMessage& operator=(const DescriptorMessage&) = delete;

    // Sends `descriptor` along.
    void carry(int descriptor) {
        cmsghdr* control = CMSG_FIRSTHDR(&header);
        control->cmsg_level = SOL_SOCKET;
        control->cmsg_type = SCM_RIGHTS;
        control->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(control), &descriptor, sizeof descriptor);
    }
    // The descriptor a received message carried.
    int carried() {
        int descriptor = -1;
        std::memcpy(&descriptor, CMSG_DATA(CMSG_FIRSTHDR(&header)), sizeof descriptor);
        return descriptor;
    }
};

// The peer is the process that was checked, for every frame: other processes that hold the
// connection (a forked child, a process it was handed to over SCM_RIGHTS) are not heard, and
// neither is anything sent before the greeting.
TEST_F(ControlSocketListenerTests, FramesFromAnyProcessButTheCheckedOneCloseTheConnection) {
    const std::string status = ControlWire::encode(ControlRequest{9, 1, {}});
    enum class Sender { forkedChild, handedOver };
    for (const Sender sender : {Sender::forkedChild, Sender::handedOver}) {
        SCOPED_TRACE(sender == Sender::forkedChild ? "a forked child" : "a process it was handed to");
        const size_t handledBefore = service.handled.load();
        RawClient admitted(path);
        ASSERT_TRUE(admitted.awaitGreeting());
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        const Signal sent;
        const int connection = admitted.descriptor();
        Child other([&] {
            int descriptor = connection;
            if (sender == Sender::handedOver) {
                // The child drops what it inherited and takes the socket from the parent.
                ::close(connection);
                DescriptorMessage message;
                if (::recvmsg(pair[1], &message.header, 0) != 1) ::_exit(1);
                descriptor = message.carried();
            }
            (void)!::send(descriptor, status.data(), status.size(), MSG_NOSIGNAL);
            sent.raise();
            ::pause();
        });
        if (sender == Sender::handedOver) {
            DescriptorMessage message;
            message.carry(connection);
            ASSERT_EQ(::sendmsg(pair[0], &message.header, 0), 1);
        }
        ASSERT_EQ(sent.await(), 1);
        ::close(pair[0]);
        ::close(pair[1]);
        // The checked process's own request after it finds the connection closed unread.
        admitted.sendAtOnce(status);
        EXPECT_TRUE(admitted.closedWithoutReply());
        EXPECT_EQ(service.handled.load(), handledBefore);
    }
    EXPECT_TRUE(served());
}

// Once the checked process ends, its connection ends too, though another process still holds it:
// no later process that gets the same id speaks for it.
TEST_F(ControlSocketListenerTests, TheConnectionEndsWithTheCheckedProcess) {
    const RawChildIO io(path);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    Child checked([&] {
        const int descriptor = io.connect();
        if (!RawChildIO::greeted(descriptor)) ::_exit(1);
        DescriptorMessage message;
        message.carry(descriptor);
        (void)!::sendmsg(pair[1], &message.header, 0);
    });
    DescriptorMessage message;
    ASSERT_EQ(::recvmsg(pair[0], &message.header, 0), 1);
    const int held = message.carried();
    ::close(pair[0]);
    ::close(pair[1]);
    checked.join();
    EXPECT_TRUE(eventually([&] { return listener->openConnections() == 0; }));
    uint8_t byte = 0;
    EXPECT_EQ(::recv(held, &byte, 1, 0), 0);
    ::close(held);
    EXPECT_EQ(service.handled.load(), 0u);
}

// A peer in a user or pid namespace of its own is refused, though the checker admits its program:
// there it may name any process of its pid namespace in the credentials its bytes carry.
TEST_F(ControlSocketListenerTests, APeerInANamespaceOfItsOwnIsRefusedThoughTheCheckerAdmits) {
    const RawChildIO io(path);
    struct Case {
        const char* name;
        int namespaces;
    };
    for (const Case& c : {Case{"user", CLONE_NEWUSER}, Case{"pid", CLONE_NEWPID},
                          Case{"user and pid", CLONE_NEWUSER | CLONE_NEWPID}}) {
        SCOPED_TRACE(c.name);
        const Signal result;
        Child child([&] {
            if (::unshare(c.namespaces) != 0) {
                result.raise(3);
                ::pause();
            }
            // A new pid namespace holds the children made after it, not the process itself.
            if (c.namespaces & CLONE_NEWPID) {
                const pid_t inside = ::fork();
                if (inside != 0) {
                    ::waitpid(inside, nullptr, 0);
                    ::_exit(0);
                }
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            }
            const int descriptor = io.connect();
            result.raise(RawChildIO::greeted(descriptor) ? 2 : 1);
            ::pause();
        });
        const char outcome = result.await();
        if (outcome == 3) {
            std::cout << "this machine does not let the test make a " << c.name << " namespace\n";
            continue;
        }
        EXPECT_EQ(outcome, 1);  // closed without a greeting
    }
    EXPECT_TRUE(service.opened().empty());
    EXPECT_TRUE(served());
}

// The checked process, once answered, runs another program that asks on the same connection: the
// process and its id are the same, its program is not, and nothing of it is handled. Both ways of
// confirming the program are tried: the kernel's exec count (where this test may load it) and the
// read of the address space.
TEST_F(ControlSocketListenerTests, APeerThatRunsAnotherProgramIsNotHeardAgain) {
    using ImageCheck = ControlSocketListener::ImageCheck;
    for (const ImageCheck check : {ImageCheck::execCountWherePossible, ImageCheck::addressSpace}) {
        listener.reset();
        sink.clear();
        listener = ControlSocketListener::open(path, parts(), limits, check);
        ASSERT_NE(listener, nullptr);
        const auto said = sink.messages();
        ASSERT_EQ(said.size(), 1u);
        SCOPED_TRACE(said[0]);
        std::cout << said[0] << "\n";
        const bool counted = said[0].find("count of their execs") != std::string::npos;
        EXPECT_TRUE(check == ImageCheck::execCountWherePossible || !counted);
        if (check == ImageCheck::execCountWherePossible && ::geteuid() == 0) {
            EXPECT_TRUE(counted);
        }

        const RawChildIO io(path);
        std::string escaped;  // the status request, as printf's octal escapes
        for (const unsigned char byte : io.statusFrame) {
            char code[5];
            std::snprintf(code, sizeof code, "\\%03o", byte);
            escaped += code;
        }
        const std::string script = "printf '" + escaped + "' >&3; exec sleep 60";
        const size_t handledBefore = service.handled.load();
        const Signal answered;
        Child child([&] {
            const int descriptor = io.connect();
            answered.raise(io.roundTrip(descriptor) ? 1 : 2);
            ::dup2(descriptor, 3);
            ::execl("/bin/sh", "sh", "-c", script.c_str(), nullptr);
            ::_exit(1);
        });
        ASSERT_EQ(answered.await(), 1);
        EXPECT_TRUE(eventually(
            [&] { return listener->openConnections() == 0 || service.handled.load() > handledBefore + 1; }));
        EXPECT_EQ(listener->openConnections(), 0u);
        EXPECT_EQ(service.handled.load(), handledBefore + 1);
        EXPECT_TRUE(served());
    }
}

TEST_F(ControlSocketListenerTests, APeerThatSpeaksBeforeItIsGreetedIsClosedUnheard) {
    // The check holds until the request is in, as when a program writes and then runs another.
    std::promise<void> written;
    auto writtenFuture = written.get_future().share();
    checker.duringCheck([&](const ControlPeer&) { writtenFuture.wait_for(30s); });
    RawClient early(path);
    early.sendAtOnce(ControlWire::encode(ControlRequest{1, 1, {}}));
    written.set_value();
    EXPECT_TRUE(early.closedWithoutReply());
    EXPECT_EQ(service.handled.load(), 0u);
    EXPECT_EQ(service.opened().size(), 1u);  // it passed its check, and was closed all the same
    EXPECT_TRUE(served());
}

TEST_F(ControlSocketListenerTests, ThreadsOfTheCheckedProcessShareItsConnection) {
    RawClient client(path);
    ASSERT_TRUE(client.awaitGreeting());
    std::mutex sending;  // whole frames, one thread at a time
    std::vector<std::thread> threads;
    for (uint64_t t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (uint64_t i = 0; i < 8; ++i) {
                std::lock_guard lock(sending);
                client.request(t * 8 + i + 1, Method::status);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<uint64_t> ids;
    for (int i = 0; i < 32; ++i) {
        const auto reply = client.next();
        ASSERT_TRUE(reply && reply->values) << i;
        ids.insert(reply->id);
    }
    EXPECT_EQ(ids.size(), 32u);
}

TEST_F(ControlSocketListenerTests, OneUserHoldsAtMostSixteenConnections) {
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 16; ++i) {
        held.push_back(std::make_unique<RawClient>(path));
        held.back()->request(1, Method::status);
        ASSERT_TRUE(held.back()->next().has_value()) << i;
    }
    const size_t checks = checker.checked().size();
    RawClient refused(path);
    refused.request(1, Method::status);
    EXPECT_TRUE(refused.closedFor(ControlWire::CloseReason::userConnections));
    EXPECT_EQ(checker.checked().size(), checks);  // turned away before its check

    held.pop_back();
    ASSERT_TRUE(eventually([&] { return listener->openConnections() == 15; }));
    EXPECT_TRUE(served());
}

TEST_F(ControlSocketListenerTests, TheSixtyFifthConnectionIsClosedAtOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "holding connections under several users needs root";
    const RawChildIO io(path);
    std::vector<std::unique_ptr<RawClient>> own;
    for (int i = 0; i < 16; ++i) {
        own.push_back(std::make_unique<RawClient>(path));
        own.back()->request(1, Method::status);
        ASSERT_TRUE(own.back()->next().has_value());
    }
    // Three more users hold sixteen each, every one of them served once.
    std::vector<Holder> holders(3);
    for (size_t h = 0; h < holders.size(); ++h) {
        const uid_t uid = static_cast<uid_t>(60001 + h);
        const Signal& ready = *holders[h].ready;
        const Signal& done = *holders[h].done;
        holders[h].child = std::make_unique<Child>([&io, &ready, &done, uid] {
            (void)!::setresgid(uid, uid, uid);
            (void)!::setresuid(uid, uid, uid);
            int descriptors[16];
            char served = 0;
            for (int& descriptor : descriptors) {
                descriptor = io.connect();
                if (descriptor >= 0 && io.roundTrip(descriptor)) ++served;
            }
            ready.raise(served);
            done.await();
        });
        ASSERT_EQ(holders[h].ready->await(), 16) << h;
    }
    EXPECT_EQ(listener->openConnections(), 64u);

    // A fourth user, under its own limit, finds the listener full.
    const Signal outcome;
    Child latecomer([&io, &outcome] {
        (void)!::setresuid(60009, 60009, 60009);
        const int descriptor = io.connect();
        outcome.raise(descriptor >= 0 && !io.roundTrip(descriptor) ? 1 : 2);
    });
    EXPECT_EQ(outcome.await(), 1);
    latecomer.join();
    for (Holder& holder : holders) {
        holder.done->raise();
        holder.child->join();
    }
    ASSERT_TRUE(eventually([&] { return listener->openConnections() == 16; }));
    own.pop_back();
    ASSERT_TRUE(eventually([&] { return listener->openConnections() == 15; }));
    EXPECT_TRUE(served());
}

// Places are kept for administrators: ordinary users holding every other place leave root and
// another administrator served, while an ordinary user that finds only kept places is told so
// once its session shows it is no administrator.
TEST_F(ControlSocketListenerTests, AdministratorsFindPlacesWhileOrdinaryUsersHoldEveryOtherOne) {
    if (::geteuid() != 0) GTEST_SKIP() << "holding connections under several users needs root";
    constexpr uid_t administrator = 60016;
    // Set before the listener's threads start, which read it.
    listener.reset();
    service.administrators.insert(administrator);
    listener = ControlSocketListener::open(path, parts(), limits);
    const RawChildIO io(path);
    // Four ordinary users take the 56 places open to everyone, each within its share of 16.
    const std::vector<int> counts{16, 16, 16, 8};
    std::vector<Holder> holders(counts.size());
    for (size_t h = 0; h < holders.size(); ++h) {
        const uid_t uid = static_cast<uid_t>(60011 + h);
        const int count = counts[h];
        const Signal& ready = *holders[h].ready;
        const Signal& done = *holders[h].done;
        holders[h].child = std::make_unique<Child>([&io, &ready, &done, uid, count] {
            (void)!::setresgid(uid, uid, uid);
            (void)!::setresuid(uid, uid, uid);
            char served = 0;
            for (int i = 0; i < count; ++i) {
                const int descriptor = io.connect();
                if (descriptor >= 0 && io.roundTrip(descriptor)) ++served;
            }
            ready.raise(served);
            done.await();
        });
        ASSERT_EQ(holders[h].ready->await(), count) << h;
    }
    EXPECT_EQ(listener->openConnections(), 56u);

    // Another ordinary user is told that the places are taken; an administrator who is not root
    // is served, and so is root.
    const auto reasonOf = [&io](uid_t uid) {
        const Signal outcome;
        Child child([&io, &outcome, uid] {
            (void)!::setresuid(uid, uid, uid);
            const int descriptor = io.connect();
            outcome.raise(descriptor >= 0 ? RawChildIO::closingReason(descriptor) : 0);
        });
        return outcome.await();
    };
    EXPECT_EQ(reasonOf(60019), static_cast<char>(ControlWire::CloseReason::connections));
    const Signal served;
    Child other([&io, &served] {
        (void)!::setresuid(administrator, administrator, administrator);
        const int descriptor = io.connect();
        served.raise(descriptor >= 0 && io.roundTrip(descriptor) ? 1 : 2);
        ::pause();
    });
    EXPECT_EQ(served.await(), 1);
    std::vector<std::unique_ptr<RawClient>> root;
    for (int i = 0; i < 7; ++i) {
        root.push_back(std::make_unique<RawClient>(path));
        root.back()->request(1, Method::status);
        ASSERT_TRUE(root.back()->next().has_value()) << i;
    }
    EXPECT_EQ(listener->openConnections(), 64u);
    RawClient beyond(path);
    beyond.request(1, Method::status);
    EXPECT_TRUE(beyond.closedFor(ControlWire::CloseReason::connections));
    for (Holder& holder : holders) {
        holder.done->raise();
        holder.child->join();
    }
}

// A user who asks for many replies and reads none holds a bounded number of requests and bytes
// of replies, on all its connections together; once it reads, everything it asked is answered.
TEST_F(ControlSocketListenerTests, AUsersUnreadRepliesStopTheReadingOfItsRequests) {
    listener.reset();
    limits.requestsPerUser = 8;
    limits.replyBytesPerUser = 2 << 20;
    listener = ControlSocketListener::open(path, parts(), limits);
    const std::vector<ControlValue> since{ControlValue(0.0)};

    // Requests: eight are read, the rest wait in the socket.
    RawClient asking(path);
    for (uint64_t id = 1; id <= 12; ++id) asking.request(id, Method::trafficRecords, since);
    ASSERT_TRUE(eventually([&] { return service.heldCount() == 8; }));
    std::this_thread::sleep_for(200ms);  // room to read more, were it allowed
    EXPECT_EQ(service.heldCount(), 8u);

    // Six short replies are written at once and free their places: the other four are read.
    auto held = service.takeHeld();
    for (size_t i = 2; i < held.size(); ++i)
        held[i]({ControlValue(std::in_place_type<ControlData>, "short")});
    ASSERT_TRUE(eventually([&] { return service.heldCount() == 4; }));

    // Bytes: two large replies wait unread, past the user's bound, though its requests are under
    // theirs: no connection of the user reads another request, a new one included.
    const size_t large = 3 << 19;  // 1.5 MiB each, more than the socket holds
    for (size_t i = 0; i < 2; ++i)
        held[i]({ControlValue(std::in_place_type<ControlData>, std::string(large, 'x'))});
    RawClient other(path);
    other.request(100, Method::status);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(service.handled.load(), 12u);

    // Read, and every request is answered, the other connection's too.
    std::set<uint64_t> ids;
    for (int i = 0; i < 8; ++i) {
        const auto reply = asking.next();
        ASSERT_TRUE(reply && reply->values) << i;
        ids.insert(reply->id);
    }
    const auto status = other.next();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->id, 100u);
    for (ControlReplier& reply : service.takeHeld())
        reply({ControlValue(std::in_place_type<ControlData>, "")});
    for (int i = 0; i < 4; ++i) {
        const auto reply = asking.next();
        ASSERT_TRUE(reply && reply->values) << i;
        ids.insert(reply->id);
    }
    EXPECT_EQ(ids.size(), 12u);
}

// Each user holds at most its share of the budget for large requests still arriving: a second
// large request of the same user is closed, while another user's fits beside the first.
TEST_F(ControlSocketListenerTests, EachUserHoldsOnlyItsShareOfTheLargeRequestBudget) {
    if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
    listener.reset();
    limits.partialRequestBudget = 2 << 20;
    limits.partialRequestsPerUser = 1 << 20;
    listener = ControlSocketListener::open(path, parts(), limits);
    const uint32_t large = 600 * 1024;
    RawClient first(path);
    first.send(beginRequest(large, 1000));
    ASSERT_TRUE(eventually([&] { return listener->partialRequestBytes() == large; }));
    RawClient second(path);
    second.send(beginRequest(large, 1000));
    EXPECT_TRUE(second.closedFor(ControlWire::CloseReason::largeRequestsBusy));

    const RawChildIO io(path);
    const std::string part = beginRequest(large, 1000);
    const Signal sent;
    Child other([&] {
        (void)!::setresuid(60021, 60021, 60021);
        const int descriptor = io.connect();
        if (descriptor < 0 || !RawChildIO::greeted(descriptor)) ::_exit(1);
        (void)!::send(descriptor, part.data(), part.size(), MSG_NOSIGNAL);
        sent.raise();
        ::pause();
    });
    ASSERT_EQ(sent.await(), 1);
    EXPECT_TRUE(eventually([&] { return listener->partialRequestBytes() == 2 * large; }));
}

// A connection without a request under way for the idle limit is ended, and told why; a request
// meanwhile, or one still unanswered, keeps it.
TEST_F(ControlSocketListenerTests, AConnectionIdleBeyondTheLimitIsEnded) {
    listener.reset();
    limits.idleSeconds = 120;
    listener = ControlSocketListener::open(path, parts(), limits);
    RawClient idle(path);
    idle.request(1, Method::status);
    ASSERT_TRUE(idle.next().has_value());
    RawClient waiting(path);
    waiting.request(1, Method::pausedUntil);
    ASSERT_TRUE(eventually([&] { return service.heldCount() == 1 && timers.pendingDelayed() == 2; }));

    timers.advance(60);
    idle.request(2, Method::status);
    ASSERT_TRUE(idle.next().has_value());
    timers.advance(60);
    ASSERT_TRUE(eventually([&] { return timers.pendingDelayed() == 2; }));
    EXPECT_EQ(listener->openConnections(), 2u);

    timers.advance(120);
    ASSERT_TRUE(eventually([&] { return listener->openConnections() == 1; }));
    EXPECT_TRUE(idle.closedFor(ControlWire::CloseReason::idle));

    for (ControlReplier& held : service.takeHeld()) held({ControlValue(0.0)});
    ASSERT_TRUE(waiting.next().has_value());
    // The time-out under way began before the reply, so it may take one more period.
    for (int period = 0; period < 2 && listener->openConnections() == 1; ++period) {
        ASSERT_TRUE(eventually([&] { return timers.pendingDelayed() == 1; }));
        timers.advance(120);
        ASSERT_TRUE(
            eventually([&] { return timers.pendingDelayed() == 1 || listener->openConnections() == 0; }));
    }
    EXPECT_EQ(listener->openConnections(), 0u);
    EXPECT_TRUE(waiting.closedFor(ControlWire::CloseReason::idle));
}

TEST_F(ControlSocketListenerTests, FramesThatBreakTheFormatCloseOnlyTheirOwnConnection) {
    const std::string status = ControlWire::encode(ControlRequest{1, 1, {}});
    using Reason = ControlWire::CloseReason;
    const std::vector<std::tuple<const char*, std::string, Reason>> streams{
        {"a length one past the cap", std::string("\x05\x00\x00\x01", 4) + "rest", Reason::requestTooLong},
        {"an HTTP request", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", Reason::requestTooLong},
        {"a short body of junk", std::string("\x00\x00\x00\x05", 4) + "hello", Reason::notARequest},
        {"a request of another version",
         std::string("\x00\x00\x00\x0b\x02\x01", 6) + std::string(8, '\0') + "\x01", Reason::notARequest},
        {"a reply sent as a request", ControlWire::encode(ControlReply{1, 1, std::nullopt}),
         Reason::notARequest},
    };
    for (const auto& [name, bytes, reason] : streams) {
        SCOPED_TRACE(name);
        RawClient bad(path);
        bad.send(bytes);
        EXPECT_TRUE(bad.closedFor(reason));
        EXPECT_TRUE(served());
    }
    // Garbage after good requests ends the connection just the same; nothing after it is read.
    RawClient mixed(path);
    mixed.send(status);
    ASSERT_TRUE(mixed.next().has_value());
    mixed.send(std::string("\x00\x00\x00\x01\xff", 5) + status);
    EXPECT_TRUE(mixed.closedFor(ControlWire::CloseReason::notARequest));
    EXPECT_EQ(service.handled.load(), streams.size() + 1u);
}

TEST_F(ControlSocketListenerTests, AHalfSentFrameHoldsNoOneElseUp) {
    const std::string status = ControlWire::encode(ControlRequest{5, 1, {}});
    RawClient slow(path);
    slow.send(status.substr(0, 6));
    EXPECT_TRUE(served());
    slow.send(status.substr(6));
    const auto reply = slow.next();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->id, 5u);

    // A client gone in the middle of a frame leaves nothing behind.
    {
        RawClient gone(path);
        gone.request(1, Method::status);
        ASSERT_TRUE(gone.next().has_value());
        gone.send(status.substr(0, 9));
    }
    EXPECT_TRUE(eventually([&] { return listener->openConnections() == 1; }));

    // A client that ends its requests still gets the replies to those it sent.
    RawClient finishing(path);
    finishing.request(3, Method::status);
    finishing.endRequests();
    const auto last = finishing.next();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->id, 3u);
    EXPECT_TRUE(finishing.closedWithoutReply());
}

TEST_F(ControlSocketListenerTests, RepliesToAConnectionThatBrokeGoNowhere) {
    {
        RawClient leaving(path);
        leaving.request(1, Method::pausedUntil);
        ASSERT_TRUE(eventually([&] { return service.heldCount() == 1; }));
    }
    ASSERT_TRUE(eventually([&] { return listener->openConnections() == 0; }));
    for (ControlReplier& held : service.takeHeld()) held({ControlValue(0.0)});
    EXPECT_TRUE(served());
}

TEST_F(ControlSocketListenerTests, AClientThatStopsReadingIsClosedOnceItsRepliesStall) {
    RawClient stuck(path);
    for (uint64_t id = 1; id <= 4; ++id) stuck.request(id, Method::profiles);  // 4 MiB of replies
    ASSERT_TRUE(eventually([&] { return timers.pendingDelayed() == 1; }));

    // Reading is progress, and the time-out starts over. A mebibyte is more than the socket
    // holds, so the filter has sent more since the time-out began.
    stuck.discard(1 << 20);
    timers.advance(limits.stalledReplySeconds);
    ASSERT_TRUE(eventually([&] { return timers.pendingDelayed() == 1; }));
    EXPECT_EQ(listener->openConnections(), 1u);

    // Once the client reads no more, a period without progress closes it (the filter may still
    // have been filling the socket during the first one); others are served as before.
    for (int period = 0; period < 3 && listener->openConnections() == 1; ++period) {
        timers.advance(limits.stalledReplySeconds);
        ASSERT_TRUE(eventually([&] { return timers.pendingDelayed() == 1 || listener->openConnections() == 0; }));
    }
    EXPECT_EQ(listener->openConnections(), 0u);
    EXPECT_TRUE(served());
}

TEST_F(ControlSocketListenerTests, AClientThatStopsInTheMiddleOfARequestIsClosed) {
    const std::string status = ControlWire::encode(ControlRequest{7, 1, {}});
    RawClient idle(path);
    idle.send(status);
    ASSERT_TRUE(idle.next().has_value());
    // Between requests a client may stay quiet as long as it likes: nothing is timed.
    EXPECT_EQ(timers.pendingDelayed(), 0u);

    RawClient stuck(path);
    stuck.send(status.substr(0, 3));
    ASSERT_TRUE(eventually([&] { return timers.pendingDelayed() == 1; }));
    // More bytes are progress, and the time-out starts over: here the rest of the request and the
    // start of another, whose reply shows that the listener read them before the time-out ends.
    const std::string next = ControlWire::encode(ControlRequest{8, 1, {}});
    stuck.send(status.substr(3) + next.substr(0, 3));
    const auto reply = stuck.next();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->id, 7u);
    timers.advance(limits.stalledRequestSeconds);
    ASSERT_TRUE(eventually([&] { return timers.pendingDelayed() == 1; }));
    EXPECT_EQ(listener->openConnections(), 2u);

    timers.advance(limits.stalledRequestSeconds);
    EXPECT_TRUE(eventually([&] { return listener->openConnections() == 1; }));
    EXPECT_TRUE(stuck.closedFor(ControlWire::CloseReason::requestTooSlow));
    idle.send(status);
    EXPECT_TRUE(idle.next().has_value());
}

TEST_F(ControlSocketListenerTests, ARequestLongerThanTheSessionAllowsClosesItsConnectionUnread) {
    service.largestRequest = 64;
    RawClient fits(path);
    fits.send(beginRequest(64, 64));  // not a request, but read whole before it is found out
    EXPECT_TRUE(fits.closedFor(ControlWire::CloseReason::notARequest));
    EXPECT_EQ(service.handled.load(), 0u);
    RawClient over(path);
    over.send(beginRequest(65, 0));
    EXPECT_TRUE(over.closedFor(ControlWire::CloseReason::requestTooLong));
    EXPECT_TRUE(served());
}

// Large requests still arriving share one budget, counted at the length they announce; a request
// that would pass it closes its connection, and the budget is free again once requests end.
TEST_F(ControlSocketListenerTests, LargeRequestsStillArrivingShareOneBudget) {
    listener.reset();
    limits.partialRequestBudget = 1 << 20;
    listener = ControlSocketListener::open(path, parts(), limits);
    const uint32_t large = 600 * 1024;
    RawClient first(path);
    first.send(beginRequest(large, 1000));
    ASSERT_TRUE(eventually([&] { return listener->partialRequestBytes() == large; }));
    // Small requests need no room from it.
    EXPECT_TRUE(served());
    RawClient second(path);
    second.send(beginRequest(large, 1000));
    EXPECT_TRUE(second.closedFor(ControlWire::CloseReason::largeRequestsBusy));
    EXPECT_EQ(listener->partialRequestBytes(), large);
    // The first request ends (its connection too: its body is no request), and its room is free.
    first.sendAtOnce(std::string(large - 1000, 'x'));
    EXPECT_TRUE(first.closedWithoutReply());
    EXPECT_TRUE(eventually([&] { return listener->partialRequestBytes() == 0; }));
    RawClient third(path);
    third.send(beginRequest(large, 1000));
    EXPECT_TRUE(eventually([&] { return listener->partialRequestBytes() == large; }));
}

// A request has the grace period plus its length at the minimum rate, however steadily it trickles.
TEST_F(ControlSocketListenerTests, ALargeRequestMustArriveAtTheMinimumRate) {
    const uint32_t length = 4 * 1024 * 1024;  // 4 s at a mebibyte a second
    RawClient slow(path);
    slow.send(beginRequest(length, 100));
    ASSERT_TRUE(eventually([&] { return timers.pendingDelayed() == 1; }));
    for (int second = 0; second < 33; ++second) {
        slow.sendAtOnce(std::string(100, 'x'));  // progress, but far too slow
        timers.advance(1);
        // A time-out that fell due is checked on the listener's loop, which watches the rest of
        // the request's time from then: the clock moves on only once it has.
        ASSERT_TRUE(eventually([&] { return timers.pendingDelayed() == 1; }));
    }
    EXPECT_EQ(listener->openConnections(), 1u);
    slow.sendAtOnce(std::string(100, 'x'));
    timers.advance(1);
    EXPECT_TRUE(eventually([&] { return listener->openConnections() == 0; }));
    EXPECT_TRUE(slow.closedFor(ControlWire::CloseReason::requestTooSlow));
}

// One user's many checks wait their turn: the user has one check under way at a time, and another
// user's check starts at once.
TEST_F(ControlSocketListenerTests, OneUsersQueuedChecksDoNotHoldUpAnotherUsers) {
    if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
    constexpr uid_t other = 60011;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> otherChecks = 0;
    checker.duringCheck([&](const ControlPeer& peer) {
        if (peer.uid != other) return;
        otherChecks.fetch_add(1);
        released.wait_for(60s);
    });
    const RawChildIO io(path);
    const Signal connected;
    const Signal done;
    Child flooding([&] {
        (void)!::setresgid(other, other, other);
        (void)!::setresuid(other, other, other);
        for (int i = 0; i < 8; ++i) (void)io.connect();
        connected.raise();
        done.await();
    });
    ASSERT_EQ(connected.await(), 1);
    ASSERT_TRUE(eventually([&] { return otherChecks.load() == 1; }));
    EXPECT_TRUE(served());
    EXPECT_EQ(otherChecks.load(), 1);
    release.set_value();
    EXPECT_TRUE(eventually([&] { return service.opened().size() == 9; }));
    done.raise();
}

TEST_F(ControlSocketListenerTests, TheSocketIsNamedAfterAValidServiceName) {
    const std::filesystem::path runFolder = "/run/tovrin";
    EXPECT_EQ(ControlSocketListener::socketPath("TOVRINDEV1.org.tovrin.filter.control", runFolder),
              runFolder / "TOVRINDEV1.org.tovrin.filter.control.sock");
    EXPECT_EQ(ControlSocketListener::defaultFolder(), runFolder);
    for (const std::string name : {"", "org/tovrin", "org_tovrin", "org tovrin", "org.t\xC3\xB6vrin", "..\n"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ControlSocketListener::socketPath(name, runFolder), std::nullopt);
    }
    EXPECT_EQ(ControlSocketListener::socketPath(std::string(120, 'a'), runFolder), std::nullopt);

    // Every user may connect; the socket goes with the listener.
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0666u);
    listener.reset();
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(ControlSocketListenerTests, ASocketLeftBehindIsReplacedButNothingElseIs) {
    listener.reset();
    const auto stale = folder.path() / "stale.sock";
    {
        const int left = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, stale.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(left, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(left);
    }
    path = stale;
    listener = ControlSocketListener::open(stale, parts());
    ASSERT_NE(listener, nullptr);
    EXPECT_TRUE(served());
    listener.reset();

    const auto file = folder.path() / "file.sock";
    std::ofstream(file) << "keep";
    sink.clear();
    EXPECT_EQ(ControlSocketListener::open(file, parts()), nullptr);
    EXPECT_TRUE(std::filesystem::is_regular_file(file));
    ASSERT_EQ(sink.messages().size(), 1u);
    EXPECT_NE(sink.messages()[0].find("could not be opened"), std::string::npos);

    // A folder that is missing is made, reachable by every user.
    const auto nested = folder.path() / "run" / "tovrin" / "control.sock";
    listener = ControlSocketListener::open(nested, parts());
    ASSERT_NE(listener, nullptr);
    struct stat status {};
    ASSERT_EQ(::stat(nested.parent_path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0755u);
}

}  // namespace
}  // namespace tovrin
