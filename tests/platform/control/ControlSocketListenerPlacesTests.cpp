// The places of the control socket's connections with real peers: users that hold every place
// they may, root and other administrators that still find theirs, users whose connections wait for
// or never pass their check, and users that connect again as soon as they are refused, from many
// processes and under many user ids (forked children that take other users' ids, as root).
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <iostream>
#include <chrono>
#include <future>
#include <memory>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "tests/platform/control/ControlSocketListenerFixture.h"
#include "tests/support/Eventually.h"
#include "tests/support/ForkedChild.h"

namespace tovrin {
namespace {

using namespace std::chrono_literals;
using namespace test;

// Children that connect again and again, as fast as they are answered, each under its user:
// `connections` at a time, each held until the filter greets or closes it. They count their
// connections in memory they share with the test, and stop once `stopAfter` were made.
class Flood {
  public:
    struct Shared {
        std::atomic<uint64_t> connections = 0;
    };

    Flood() {
        void* memory = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        shared_ = new (memory) Shared;
    }
    ~Flood() {
        children_.clear();
        ::munmap(shared_, sizeof(Shared));
    }
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;

    // `unchecked`: the child moves into a user namespace of its own, where every check refuses it,
    // as a rootless container's processes are refused, after their connections took places.
    void start(const RawChildIO& io, uid_t uid, int connections, bool unchecked, uint64_t stopAfter) {
        Shared* shared = shared_;
        children_.push_back(std::make_unique<Child>([&io, shared, uid, connections, unchecked, stopAfter] {
            (void)!::setresgid(uid, uid, uid);
            (void)!::setresuid(uid, uid, uid);
            if (unchecked) (void)!::unshare(CLONE_NEWUSER);
            int descriptors[16];
            const int count = connections < 16 ? connections : 16;
            while (shared->connections.load() < stopAfter) {
                for (int i = 0; i < count; ++i) descriptors[i] = io.connect();
                for (int i = 0; i < count; ++i) {
                    if (descriptors[i] < 0) continue;
                    char first[16];
                    (void)!::read(descriptors[i], first, sizeof first);
                    ::close(descriptors[i]);
                }
                shared->connections.fetch_add(static_cast<uint64_t>(count));
            }
            ::pause();
        }));
    }

    uint64_t connections() const { return shared_->connections.load(); }

  private:
    Shared* shared_;
    std::vector<std::unique_ptr<Child>> children_;
};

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

TEST_F(ControlSocketListenerTests, TheSixtyFifthConnectionIsClosedAndToldWhy) {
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

    // A fourth user, under its own limit, finds the listener full once its check passed.
    const Signal outcome;
    Child latecomer([&io, &outcome] {
        (void)!::setresuid(60009, 60009, 60009);
        const int descriptor = io.connect();
        outcome.raise(descriptor >= 0 ? RawChildIO::closingReason(descriptor) : 0);
    });
    EXPECT_EQ(outcome.await(), static_cast<char>(ControlWire::CloseReason::connections));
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

// One user's many checks wait their turn: the user has one check under way at a time, and another
// user's check starts at once. Its connections beyond its places for checks are refused at once,
// before any check.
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
    const int waiting = static_cast<int>(limits.connectionsUnderCheckPerUser);
    const Signal connected;
    const Signal done;
    Child flooding([&] {
        (void)!::setresgid(other, other, other);
        (void)!::setresuid(other, other, other);
        for (int i = 0; i < waiting; ++i) (void)io.connect();
        connected.raise(RawChildIO::closingReason(io.connect()));
        done.await();
    });
    EXPECT_EQ(connected.await(), static_cast<char>(ControlWire::CloseReason::userConnections));
    ASSERT_TRUE(eventually([&] { return otherChecks.load() == 1; }));
    EXPECT_TRUE(served());
    EXPECT_EQ(otherChecks.load(), 1);
    release.set_value();
    EXPECT_TRUE(eventually([&] { return service.opened().size() == static_cast<size_t>(waiting) + 1; }));
    EXPECT_EQ(otherChecks.load(), waiting);
    done.raise();
}
// Eight users (as one user's subordinate ids are, in a rootless container) flood the socket with
// connections that never pass their check, each user holding as many as it may while they wait
// for it: root is admitted all the same, every time, since an unchecked connection of a user not
// known to administer the filter takes neither an admitted connection's place nor a kept one.
TEST_F(ControlSocketListenerTests, RootIsAdmittedWhileEightOtherUsersFloodWithUncheckedConnections) {
    if (::geteuid() != 0) GTEST_SKIP() << "connecting as other users needs root";
    const RawChildIO io(path);
    Flood flood;
    for (uid_t uid = 60051; uid < 60059; ++uid) {
        for (int process = 0; process < 4; ++process) flood.start(io, uid, 16, true, UINT64_MAX);
    }
    ASSERT_TRUE(eventually([&] { return flood.connections() >= 2000; }));
    int served = 0;
    for (int attempt = 0; attempt < 40; ++attempt) served += this->served() ? 1 : 0;
    EXPECT_EQ(served, 40);
}

// One user connects again and again from many processes, as fast as it is refused, so that the
// queue of connections never empties: another user's connections are admitted all the same, each
// while the flood makes only a bounded number of its own, since the listener turns from accepting
// to the checks that ended after each bounded batch.
TEST_F(ControlSocketListenerTests, AnotherUsersAdmissionStaysPromptWhileOneUserFloodsFromManyProcesses) {
    if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
    const RawChildIO io(path);
    Flood flood;
    // Stops by itself, so that a listener that serves no one while the queue is full still ends
    // the test, once the flood made this many connections.
    constexpr uint64_t floodLength = 200000;
    for (int process = 0; process < 32; ++process) flood.start(io, 60061, 1, false, floodLength);
    ASSERT_TRUE(eventually([&] { return flood.connections() >= 1000; }));
    const uint64_t before = flood.connections();
    for (int attempt = 0; attempt < 10; ++attempt) ASSERT_TRUE(served()) << attempt;
    // Each admission waits for at most a batch of accepts in each turn of the loop and one check of
    // the flooding user: a few thousand of its connections at most on a loaded machine.
    const uint64_t during = flood.connections() - before;
    std::cout << "the flood made " << during << " connections while another user was served 10 times\n";
    EXPECT_LT(during, floodLength / 2);
}

}  // namespace
}  // namespace tovrin
