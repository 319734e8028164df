/*
 * Checks against the live kernel that ConnectingProcessRecords ties a socket's cookie to the
 * process, user and boot-clock time of the connect or send made from it. The test binds four
 * loopback sockets and forks a ConnectingChild that switches to another user, uses one socket per
 * protocol and family, and reports their cookies over a pipe. The child keeps those sockets open
 * until the ConnectingChild is destroyed, so every lookup runs while they exist. Two
 * bootNanoseconds readings taken around the child's construction bound each record's time.
 */
#include "TovrinPlatform/live/ConnectingProcessRecords.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstdint>

#include "tests/support/LoopbackSockets.h"

namespace tovrin {
namespace {

constexpr uid_t nobody = 65534;

// Folds CLOCK_BOOTTIME into one nanosecond count so it can be compared with a record's
// bootNanoseconds; for example, 3 s and 250 ns gives 3'000'000'250.
uint64_t bootNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
}

// A forked child that becomes another user, connects a TCP socket and sends a datagram from an
// unconnected UDP one (IPv4, then IPv6), writes the cookies of its sockets and waits to be told to
// end, holding them.
struct ConnectingChild {
    pid_t pid = -1;
    std::array<uint64_t, 4> cookies{};  // TCP v4, UDP v4, TCP v6, UDP v6
    int release[2] = {-1, -1};

    explicit ConnectingChild(uint16_t tcp4, uint16_t udp4, uint16_t tcp6, uint16_t udp6) {
        int report[2];
        // If either pipe fails, pid stays -1, so the test's ASSERT_GT on pid stops it and the
        // destructor waits on nothing.
        if (::pipe(report) != 0 || ::pipe(release) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::close(report[0]);
            ::close(release[1]);
            std::array<uint64_t, 4> made{};
            std::array<FileDescriptor, 4> sockets;
            // The group ids are changed first, because once the user ids leave root the process
            // may no longer change its groups. If either call fails, made stays all zero, which
            // the test reports as sockets the child could not make.
            if (::setresgid(nobody, nobody, nobody) == 0 && ::setresuid(nobody, nobody, nobody) == 0) {
                sockets[0] = test::connectedSocket(AF_INET, tcp4);
                sockets[2] = test::connectedSocket(AF_INET6, tcp6);
                // Slots 1 and 3 are UDP sockets that are never connected, so any record for them
                // can only come from sendto.
                for (const int index : {1, 3}) {
                    const int family = index == 1 ? AF_INET : AF_INET6;
                    sockets[index] = FileDescriptor(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
                    const auto to = test::SocketAddress::loopback(family, index == 1 ? udp4 : udp6);
                    ::sendto(sockets[index].get(), "q", 1, 0, to.get(), to.length);
                }
                for (size_t index = 0; index < made.size(); ++index)
                    made[index] = test::socketCookie(sockets[index].get());
            }
            // This write happens even when the switch failed, so the parent's blocking read on the
            // report pipe always gets an answer.
            [[maybe_unused]] const ssize_t wrote = ::write(report[1], made.data(), sizeof made);
            char done;
            // Blocks until the parent closes the last write end of release, when read returns 0;
            // until then the child keeps its sockets open.
            [[maybe_unused]] const ssize_t read = ::read(release[0], &done, 1);
            ::_exit(0);
        }
        ::close(report[1]);
        // Blocks until the child reports, so once the constructor returns every connect and send
        // has already been made.
        [[maybe_unused]] const ssize_t read = ::read(report[0], cookies.data(), sizeof cookies);
        ::close(report[0]);
        ::close(release[0]);
    }
    // The child closed its own copy of release[1], so closing this one ends its read; it exits and
    // waitpid reaps it.
    ~ConnectingChild() {
        ::close(release[1]);
        if (pid > 0) ::waitpid(pid, nullptr, 0);
    }
};

TEST(ConnectingProcessRecordsTest, NamesTheProcessThatConnectedOrSentFromEachSocket) {
    if (::geteuid() != 0) GTEST_SKIP() << "loading a BPF program needs root";
    ConnectingProcessRecords records;
    if (!records.active())
        GTEST_SKIP() << "this kernel does not let the records be made: " << records.failure();

    FileDescriptor tcp4 = test::boundSocket(AF_INET, SOCK_STREAM);
    FileDescriptor udp4 = test::boundSocket(AF_INET, SOCK_DGRAM);
    FileDescriptor tcp6 = test::boundSocket(AF_INET6, SOCK_STREAM);
    FileDescriptor udp6 = test::boundSocket(AF_INET6, SOCK_DGRAM);
    ASSERT_TRUE(tcp4 && udp4 && tcp6 && udp6);
    // before and after enclose the constructor, which returns only after the child used every
    // socket, so each record's time must fall between them.
    const uint64_t before = bootNanoseconds();
    ConnectingChild child(test::localAddress(tcp4.get()).port(), test::localAddress(udp4.get()).port(),
                          test::localAddress(tcp6.get()).port(), test::localAddress(udp6.get()).port());
    const uint64_t after = bootNanoseconds();
    ASSERT_GT(child.pid, 0);
    for (size_t index = 0; index < child.cookies.size(); ++index) {
        SCOPED_TRACE(index);
        ASSERT_NE(child.cookies[index], 0u) << "the child could not make its sockets";
        const auto found = records.find(child.cookies[index]);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->pid, static_cast<uint32_t>(child.pid));
        EXPECT_EQ(found->userID, nobody);
        EXPECT_GE(found->bootNanoseconds, before);
        EXPECT_LE(found->bootNanoseconds, after);
    }
    // A socket that never connected nor sent has no record; nor has one of a process before the
    // records began.
    const FileDescriptor idle(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_FALSE(records.find(test::socketCookie(idle.get())));
    EXPECT_FALSE(records.find(test::socketCookie(tcp4.get())));
}

}  // namespace
}  // namespace tovrin
