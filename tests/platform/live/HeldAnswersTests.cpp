#include "TovrinPlatform/live/HeldAnswers.h"

#include <gtest/gtest.h>

#include <string>

namespace tovrin {
namespace {

// A connection waits for the answers held when it began to wait, in any order of release, and
// never for answers held after it.
TEST(HeldAnswersTests, ATaskWaitsOnlyForTheAnswersHeldBeforeIt) {
    HeldAnswers answers;
    std::string ran;
    EXPECT_TRUE(answers.none());
    answers.afterHeld([&] { ran += "a"; });  // nothing held: at once
    EXPECT_EQ(ran, "a");

    const uint64_t first = answers.hold();
    const uint64_t second = answers.hold();
    EXPECT_FALSE(answers.none());
    answers.afterHeld([&] { ran += "b"; });
    const uint64_t third = answers.hold();
    answers.afterHeld([&] { ran += "c"; });

    answers.release(second);
    EXPECT_EQ(ran, "a");
    answers.release(first);  // b waited for the first two only
    EXPECT_EQ(ran, "ab");
    answers.release(first);  // a ticket given back twice changes nothing
    EXPECT_EQ(ran, "ab");
    answers.release(third);
    EXPECT_EQ(ran, "abc");
    EXPECT_TRUE(answers.none());
}

TEST(HeldAnswersTests, DatagramsHandedOverButNotTakenInAreWaitedFor) {
    HeldAnswers answers;
    answers.posted();
    EXPECT_FALSE(answers.none());
    answers.taken();
    EXPECT_TRUE(answers.none());
}

TEST(HeldAnswersTests, ClearingDropsTheWaitingTasksUnrun) {
    HeldAnswers answers;
    const uint64_t ticket = answers.hold();
    bool ran = false;
    answers.afterHeld([&] { ran = true; });
    answers.clear();
    answers.release(ticket);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(answers.none());
}

}  // namespace
}  // namespace tovrin
