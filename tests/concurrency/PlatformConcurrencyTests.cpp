#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "TovrinPlatform/log/Logger.h"
#include "TovrinPlatform/system/LinuxScheduler.h"
#include "TovrinPlatform/system/LinuxSerialQueue.h"
#include "TovrinPlatform/testing/CapturingLogSink.h"

namespace tovrin {
namespace {

// Flow callbacks log from many threads while the level is switched; every line written is whole
// and hashes its private value, and no line is lost once its level is on.
TEST(PlatformConcurrency, LinesFromManyThreadsAreWholeWhileTheLevelChanges) {
    CapturingLogSink sink;
    Logger logger("Tovrin.filter", "flow", sink);
    std::atomic<bool> done{false};
    std::thread switcher([&] {
        for (int i = 0; !done.load(); ++i) logger.setMaximumLevel(i % 2 ? LogLevel::debug : LogLevel::defaultLevel);
    });
    std::vector<std::thread> callbacks;
    for (int t = 0; t < 4; ++t) {
        callbacks.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                logger.info("allow domain=%{private,mask.hash}s port=%{public}hu", "example.org", uint16_t(t));
                logger.log("thread %{public}ld line %{public}ld", t, i);
            }
        });
    }
    for (auto& thread : callbacks) thread.join();
    done = true;
    switcher.join();
    int defaultLines = 0;
    for (const auto& message : sink.messages()) {
        if (message.starts_with("thread ")) ++defaultLines;
        else EXPECT_TRUE(message.starts_with("allow domain=<mask.hash: '") && message.find("example") == std::string::npos) << message;
    }
    EXPECT_EQ(defaultLines, 2000);
}

// The list queue takes work from control connections and downloads at once, and runs it one item
// at a time; the scheduler's workers run started and due work from many submitters.
TEST(PlatformConcurrency, QueuesAndTheSchedulerTakeWorkFromManyThreads) {
    std::atomic<int> scheduled{0};
    int serial = 0;  // touched only by the queue's work: a race here is what TSan looks for
    std::promise<void> allScheduled;
    {
        LinuxSerialQueue queue("Tovrin.filter.blocklists", LinuxSerialQueue::Priority::utility);
        LinuxScheduler scheduler(3);
        std::vector<std::thread> submitters;
        for (int t = 0; t < 4; ++t) {
            submitters.emplace_back([&] {
                for (int i = 0; i < 250; ++i) {
                    queue.async([&] { ++serial; });
                    auto count = [&] {
                        if (scheduled.fetch_add(1) + 1 == 2000) allScheduled.set_value();
                    };
                    if (i % 2) scheduler.start(count);
                    else scheduler.runAfter(0.001 * (i % 5), count);
                    scheduler.start(count);
                }
            });
        }
        for (auto& thread : submitters) thread.join();
        ASSERT_EQ(allScheduled.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    }
    EXPECT_EQ(serial, 1000);
    EXPECT_EQ(scheduled.load(), 2000);
}

}  // namespace
}  // namespace tovrin
