#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "TovrinFilter/TrafficQueryQueue.h"
#include "TovrinPlatform/testing/ManualClock.h"
#include "TovrinPlatform/testing/ManualScheduler.h"

namespace tovrin {
namespace {

class TrafficQueryQueueTest : public ::testing::Test {
  protected:
    ManualClock clock;
    ManualScheduler scheduler{clock};
    TrafficQueryQueue queue;
    std::vector<std::string> ran;

    // A query that notes its name when it runs, and that no other query was handed to the
    // scheduler beside it.
    void submit(uint32_t user, std::string name) {
        queue.submit(user, scheduler, [this, name = std::move(name)] {
            EXPECT_EQ(scheduler.pendingStarted(), 0u) << name;
            ran.push_back(name);
        });
    }
};

TEST_F(TrafficQueryQueueTest, UsersTakeTurnsAndEachUsersQueriesKeepTheirOrder) {
    for (const char* name : {"a1", "a2", "a3", "a4", "a5"}) submit(501, name);
    submit(0, "root1");
    submit(0, "root2");
    submit(1000, "c1");
    // The first query went to the scheduler at once; the others wait in the queue.
    EXPECT_EQ(scheduler.pendingStarted(), 1u);
    scheduler.runReady();
    EXPECT_EQ(ran, (std::vector<std::string>{"a1", "a2", "root1", "c1", "a3", "root2", "a4", "a5"}));
}

TEST_F(TrafficQueryQueueTest, AFloodOfOneUserDelaysAnotherUsersQueryByTwoQueriesAtMost) {
    // Sixteen connections with 64 unanswered requests each, all of one user.
    for (int i = 0; i < 16 * 64; ++i) submit(501, "flood");
    submit(0, "root");
    scheduler.runReady();
    ASSERT_EQ(ran.size(), 16u * 64u + 1u);
    // The one under way, and the flooding user's next turn, which it took before root came.
    EXPECT_EQ(ran.at(2), "root");
}

TEST_F(TrafficQueryQueueTest, AnIdleQueueStartsTheNextQueryAtOnce) {
    submit(501, "first");
    scheduler.runReady();
    submit(501, "second");
    EXPECT_EQ(scheduler.pendingStarted(), 1u);
    scheduler.runReady();
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(scheduler.pendingStarted(), 0u);
}

TEST_F(TrafficQueryQueueTest, AQueryMaySubmitAnotherAndEachRunsOnItsSubmittersScheduler) {
    ManualScheduler other{clock};
    queue.submit(501, scheduler, [&] {
        ran.push_back("outer");
        queue.submit(0, other, [&] { ran.push_back("inner"); });
    });
    scheduler.runReady();
    EXPECT_EQ(ran, std::vector<std::string>{"outer"});
    EXPECT_EQ(scheduler.pendingStarted(), 0u);
    EXPECT_EQ(other.runReady(), 1u);
    EXPECT_EQ(ran, (std::vector<std::string>{"outer", "inner"}));
}

}  // namespace
}  // namespace tovrin
