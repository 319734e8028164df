/*
 * Checks two ways of running work, each in a manual and a Linux form: serial queues that run
 * submitted closures one at a time in submission order, and schedulers that run started work at
 * once and delayed work by due time. The manual forms run nothing until the test calls runOne,
 * runAll or advance, so order can be asserted without threads or sleeps. ManualScheduler reads a
 * ManualClock the test owns. The Linux forms run on real threads, so their tests wait on promises
 * bounded by ten seconds and lock any result written by more than one closure.
 */
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TovrinPlatform/system/LinuxScheduler.h"
#include "TovrinPlatform/system/LinuxSerialQueue.h"
#include "TovrinPlatform/testing/ManualClock.h"
#include "TovrinPlatform/testing/ManualQueue.h"
#include "TovrinPlatform/testing/ManualScheduler.h"

namespace tovrin {
namespace {

using namespace std::chrono_literals;

TEST(QueueAndSchedulerTests, AManualQueueRunsItsWorkInOrderOnlyWhenAsked) {
    ManualQueue queue("Tovrin.filter.blocklists");
    std::vector<std::string> ran;
    // The nested closure is submitted only when "save" runs, so it queues behind "remove", which
    // was already waiting.
    queue.async([&] { ran.push_back("save"); queue.async([&] { ran.push_back("reload"); }); });
    queue.async([&] { ran.push_back("remove"); });
    // Only the two top-level closures count; the nested one does not exist yet.
    EXPECT_EQ(queue.pending(), 2u);
    EXPECT_TRUE(ran.empty());
    EXPECT_TRUE(queue.runOne());
    EXPECT_EQ(ran, (std::vector<std::string>{"save"}));
    EXPECT_EQ(queue.runAll(), 2u);  // work submitted by work runs too, after what came before it
    EXPECT_EQ(ran, (std::vector<std::string>{"save", "remove", "reload"}));
    EXPECT_FALSE(queue.runOne());
    EXPECT_EQ(queue.label(), "Tovrin.filter.blocklists");
}

TEST(QueueAndSchedulerTests, AManualSchedulerFiresDelayedWorkInDueOrderAsItsClockAdvances) {
    ManualClock clock;
    ManualScheduler scheduler(clock);
    std::vector<std::string> ran;
    const Date start = clock.now();
    std::vector<double> firedAt;
    scheduler.runAfter(2.0, [&] { ran.push_back("timeout"); firedAt.push_back(clock.now() - start); });
    scheduler.runAfter(1.0, [&] { ran.push_back("first"); firedAt.push_back(clock.now() - start); });
    // This and "timeout" are both due at 2.0 and fire in the order they were scheduled.
    scheduler.runAfter(2.0, [&] { ran.push_back("same time, later"); });
    // Started work is not delayed: it runs on the first advance, ahead of anything due.
    scheduler.start([&] { ran.push_back("task"); });

    // 1.999 s reaches only the item due at 1.0; the two items due at 2.0 wait for the final 0.001
    // s.
    scheduler.advance(1.999);
    EXPECT_EQ(ran, (std::vector<std::string>{"task", "first"}));
    scheduler.advance(0.001);
    EXPECT_EQ(ran, (std::vector<std::string>{"task", "first", "timeout", "same time, later"}));
    // Work sees the clock at its own due time.
    EXPECT_EQ(firedAt, (std::vector<double>{1.0, 2.0}));
    EXPECT_EQ(scheduler.pendingDelayed(), 0u);
}

TEST(QueueAndSchedulerTests, ALoopThatSleepsBeforeEachPassIsAChainOfDelayedWork) {
    ManualClock clock;
    ManualScheduler scheduler(clock);
    int passes = 0;
    std::function<void()> pass = [&] {
        ++passes;
        scheduler.start([] {});  // a task started by a pass runs before the next pass fires
        scheduler.runAfter(10, [&] { pass(); });
    };
    // The first pass is due at 10 s, and each pass schedules the next one 10 s after its own due
    // time.
    scheduler.runAfter(10, [&] { pass(); });
    scheduler.advance(9);
    EXPECT_EQ(passes, 0);
    scheduler.advance(21);  // to 30 s: passes at 10, 20, 30
    EXPECT_EQ(passes, 3);
    EXPECT_EQ(scheduler.pendingStarted(), 0u);
    // The pass due at 40 s is still waiting.
    EXPECT_EQ(scheduler.pendingDelayed(), 1u);
}

TEST(QueueAndSchedulerTests, ALinuxSerialQueueRunsItsWorkInOrderOnOneThreadOfItsOwn) {
    std::vector<int> order;
    std::set<std::thread::id> threads;
    {
        LinuxSerialQueue queue("Tovrin.filter.identity", LinuxSerialQueue::Priority::userInitiated);
        for (int i = 0; i < 500; ++i) {
            queue.async([&, i] {
                order.push_back(i);
                threads.insert(std::this_thread::get_id());
            });
        }
        // Destruction runs what was submitted before the thread ends.
    }
    // order and threads are read without a lock only because the queue's destructor has already
    // run the work and ended its thread.
    ASSERT_EQ(order.size(), 500u);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(order[i], i);
    ASSERT_EQ(threads.size(), 1u);
    // The one thread is not the test's own, so async never ran work inline.
    EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

TEST(QueueAndSchedulerTests, ALinuxSerialQueueOfUtilityWorkRunsAtALowerPriority) {
    LinuxSerialQueue queue("Tovrin.filter.blocklists", LinuxSerialQueue::Priority::utility);
    std::promise<std::pair<std::string, int>> seen;
    queue.async([&] {
        // Linux thread names hold 15 characters plus the terminator, so 16 bytes is enough.
        char buffer[16] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        // On Linux, getpriority with PRIO_PROCESS and a thread id returns that thread's nice
        // value.
        seen.set_value({buffer, getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)))});
    });
    const auto [name, nice] = seen.get_future().get();
    EXPECT_EQ(name, "Tovrin.filter.b");  // Linux keeps 15 characters of a thread's name
    // A higher nice value means a lower priority, hence at least utilityNice.
    EXPECT_GE(nice, LinuxSerialQueue::utilityNice);
}

TEST(QueueAndSchedulerTests, ALinuxSchedulerRunsStartedWorkAndDelayedWorkInDueOrder) {
    LinuxScheduler scheduler(2);
    std::promise<void> started;
    scheduler.start([&] { started.set_value(); });
    ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);

    std::mutex mutex;
    std::vector<std::string> fired;
    std::promise<void> both;
    auto record = [&](std::string name) {
        std::lock_guard lock(mutex);
        fired.push_back(std::move(name));
        // The promise is set exactly once, when the second record arrives.
        if (fired.size() == 2) both.set_value();
    };
    // "later" is scheduled first but is due 0.19 s after "sooner", so firing follows due time, not
    // call order.
    scheduler.runAfter(0.2, [&] { record("later"); });
    scheduler.runAfter(0.01, [&] { record("sooner"); });
    ASSERT_EQ(both.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(fired, (std::vector<std::string>{"sooner", "later"}));
}

TEST(QueueAndSchedulerTests, DestroyingALinuxSchedulerDropsWorkThatIsNotDue) {
    auto ran = std::make_shared<bool>(false);
    {
        LinuxScheduler scheduler(1);
        // An hour's delay cannot come due during the test; the flag is shared by value, so the
        // closure never points at a dead local.
        scheduler.runAfter(3600, [ran] { *ran = true; });
    }
    EXPECT_FALSE(*ran);
}

}  // namespace
}  // namespace tovrin
