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

#include <atomic>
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
#include "tests/platform/control/ControlSocketListenerFixture.h"
#include "tests/support/Eventually.h"
#include "tests/support/ForkedChild.h"

namespace tovrin {
namespace {

using namespace std::chrono_literals;
using namespace test;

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

// `bytes` as printf's octal escapes, for a shell to send them.
std::string printfEscaped(const std::string& bytes) {
    std::string escaped;
    for (const unsigned char byte : bytes) {
        char code[5];
        std::snprintf(code, sizeof code, "\\%03o", byte);
        escaped += code;
    }
    return escaped;
}

// The checked process, once answered, runs another program that asks on the same connection: the
// process and its id are the same, its program is not, and nothing of it is handled.
TEST_F(ControlSocketListenerTests, APeerThatRunsAnotherProgramIsNotHeardAgain) {
    const RawChildIO io(path);
    const std::string script = "printf '" + printfEscaped(io.statusFrame) + "' >&3; exec sleep 60";
    const Signal answered;
    Child child([&] {
        const int descriptor = io.connect();
        answered.raise(io.roundTrip(descriptor) ? 1 : 2);
        ::dup2(descriptor, 3);
        ::execl("/bin/sh", "sh", "-c", script.c_str(), nullptr);
        ::_exit(1);
    });
    ASSERT_EQ(answered.await(), 1);
    EXPECT_TRUE(eventually([&] { return listener->openConnections() == 0 || service.handled.load() > 1; }));
    EXPECT_EQ(listener->openConnections(), 0u);
    EXPECT_EQ(service.handled.load(), 1u);
    EXPECT_TRUE(served());
}

// Set, in the memory they share, by a child that keeps it once it will end with its parent.
std::atomic<bool> keepingMemory = false;

// A child that shares the memory of the process that started it, as posix_spawn's does until it
// runs its own program, and stays; it ends with that process.
int keepMemory(void*) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    keepingMemory.store(true);
    while (true) ::pause();
}

// A checked process that starts a child sharing its memory and then runs another program: the
// address space it was checked in stays alive in the child, though the process left it, and what
// the new program sends is not heard. Where execs cannot be counted (a filter that cannot load
// BPF) nothing else would tell, and no client is admitted at all: each is told why when it
// connects.
TEST_F(ControlSocketListenerTests, APeerWhoseChildKeepsItsMemoryIsNotHeardOnceItRunsAnotherProgram) {
    using ExecCounting = ControlSocketListener::ExecCounting;
    for (const ExecCounting counting : {ExecCounting::whereAllowed, ExecCounting::never}) {
        const bool counted = counting == ExecCounting::whereAllowed;
        SCOPED_TRACE(counted ? "execs counted" : "execs not counted");
        listener.reset();
        sink.clear();
        listener = ControlSocketListener::open(path, parts(), limits, counting);
        ASSERT_NE(listener, nullptr);
        ASSERT_EQ(sink.messages().size(), 1u);
        EXPECT_EQ(sink.messages()[0].find("cannot be counted") == std::string::npos, counted) << sink.messages()[0];

        const RawChildIO io(path);
        const std::string script = "printf '" + printfEscaped(io.statusFrame) + "' >&3; exec sleep 60";
        static char childStack[256 * 1024];
        const size_t handledBefore = service.handled.load();
        const size_t openedBefore = service.opened().size();
        // 1: answered, and the child that keeps its memory started; 2: told that it cannot be
        // confirmed here.
        const Signal outcome;
        Child child([&] {
            const int descriptor = io.connect();
            if (!counted) {
                const bool told = RawChildIO::closingReason(descriptor) ==
                                  static_cast<char>(ControlWire::CloseReason::unconfirmable);
                outcome.raise(told ? 2 : 3);
                ::pause();
            }
            if (!io.roundTrip(descriptor)) ::_exit(1);
            const pid_t sharing =
                ::clone(keepMemory, childStack + sizeof childStack, CLONE_VM | SIGCHLD, nullptr);
            // Until it is sure to end with this process, which the test ends, it must not outlive it.
            while (sharing > 0 && !keepingMemory.load()) ::sched_yield();
            outcome.raise(sharing > 0 ? 1 : 3);
            ::dup2(descriptor, 3);
            ::execl("/bin/sh", "sh", "-c", script.c_str(), nullptr);
            ::_exit(1);
        });
        ASSERT_EQ(outcome.await(), counted ? 1 : 2);
        if (counted) {
            EXPECT_TRUE(eventually(
                [&] { return listener->openConnections() == 0 || service.handled.load() > handledBefore + 1; }));
            EXPECT_EQ(service.handled.load(), handledBefore + 1);
        } else {
            EXPECT_EQ(service.opened().size(), openedBefore);
            EXPECT_EQ(service.handled.load(), handledBefore);
        }
        EXPECT_TRUE(eventually([&] { return listener->openConnections() == 0; }));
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

// A large request counts against its user's share until its handling ends, not only while it
// arrives, since what is built of it (a document read) may take more than its bytes: an
// administrator who sends large documents from eight connections back to back has one handled at
// a time, and each of the others is closed, told why, until that one ends.
TEST_F(ControlSocketListenerTests, ALargeRequestHoldsItsUsersShareUntilItsHandlingEnds) {
    listener.reset();
    limits.partialRequestsPerUser = 1 << 20;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> handling = 0;
    service.whileHandling = [&](const ControlRequest& request) {
        if (request.method != static_cast<uint8_t>(Method::setRules)) return;
        handling.fetch_add(1);
        released.wait_for(60s);
        handling.fetch_sub(1);
    };
    listener = ControlSocketListener::open(path, parts(), limits);
    const std::string document = ControlWire::encode(ControlRequest{
        1, static_cast<uint8_t>(Method::setRules),
        {ControlValue(std::in_place_type<ControlData>, std::string(600 * 1024, 'x')), ControlValue(uint64_t{0})}});
    const size_t length = document.size() - ControlWire::headerSize;

    RawClient first(path);
    first.send(document);
    ASSERT_TRUE(eventually([&] { return handling.load() == 1; }));
    EXPECT_EQ(listener->partialRequestBytes(), length);
    for (int connection = 1; connection < 8; ++connection) {
        SCOPED_TRACE(connection);
        RawClient next(path);
        next.send(document);
        ASSERT_TRUE(eventually([&] { return listener->openConnections() == 1 || handling.load() > 1; }));
        ASSERT_EQ(handling.load(), 1);
        EXPECT_TRUE(next.closedFor(ControlWire::CloseReason::largeRequestsBusy));
    }
    release.set_value();
    ASSERT_TRUE(first.next().has_value());
    EXPECT_TRUE(eventually([&] { return listener->partialRequestBytes() == 0; }));
    // Once it ended, the next one is read and handled.
    RawClient later(path);
    later.send(document);
    const auto reply = later.next();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->id, 1u);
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
