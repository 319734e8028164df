#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "TovrinPlatform/provider/PeekWindow.h"

namespace tovrin {
namespace {

// Each step: a data verdict after the filter was shown everything due, then where the window stands.
TEST(PeekWindowTests, MovesAsTheDataVerdictsSay) {
    struct Step {
        uint64_t pass;
        uint64_t peek;
        bool filtering;
        uint64_t passLimit;
        uint64_t readLimit;
    };
    struct Case {
        const char* name;
        uint64_t firstPeek;
        uint64_t received;
        std::vector<Step> steps;
    };
    const uint64_t all = PeekWindow::everything;
    const std::vector<Case> cases = {
        {"need one more byte", 4096, 5, {{0, 6, true, 0, 6}, {0, 7, true, 0, 7}}},
        {"pass what was seen and peek on", 4096, 10, {{10, 4096, true, 10, 4106}}},
        {"pass beyond what was seen", 4096, 10, {{20, 5, true, 20, 25}}},
        {"a peek of nothing ends the look", 4096, 10, {{10, 0, false, all, all}}},
        {"a window that ends before what was seen", 4096, 10, {{2, 3, false, all, all}}},
        {"asking for everything does not wrap",
         4096,
         10,
         {{0, all, true, 0, all}, {all, all, false, all, all}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeekWindow window;
        window.start(c.firstPeek);
        ASSERT_TRUE(window.filtering());
        for (const Step& step : c.steps) {
            if (const auto due = window.due(c.received)) window.markShown(due->end);
            EXPECT_EQ(window.passAndPeek({step.pass, step.peek}), step.filtering);
            EXPECT_EQ(window.filtering(), step.filtering);
            EXPECT_EQ(window.passLimit(), step.passLimit);
            EXPECT_EQ(window.readLimit(), step.readLimit);
        }
    }
}

TEST(PeekWindowTests, ShowsWhatArrivedWithinTheWindowAndSkipsWhatPassedUnseen) {
    PeekWindow window;
    EXPECT_EQ(window.due(100), std::nullopt);  // not filtering
    window.start(8);
    EXPECT_EQ(window.due(0), std::nullopt);
    ASSERT_TRUE(window.due(5));
    EXPECT_EQ(window.due(5)->begin, 0u);
    EXPECT_EQ(window.due(5)->end, 5u);
    EXPECT_EQ(window.due(50)->end, 8u);
    window.markShown(8);
    EXPECT_EQ(window.due(50), std::nullopt);
    window.passAndPeek({12, 4});  // bytes 8 to 11 pass unseen
    ASSERT_TRUE(window.due(50));
    EXPECT_EQ(window.due(50)->begin, 12u);
    EXPECT_EQ(window.due(50)->end, 16u);
    window.start(0);
    EXPECT_FALSE(window.filtering());
}

// A window that selects datagrams lets the others pass unseen, wanting as many bytes after each as
// before it: only the next datagram it would show, once all it showed passed, and never one it
// selects (nor any while it selects none).
TEST(PeekWindowTests, LetsTheDatagramsItDoesNotSelectPassUnseen) {
    const std::vector<uint8_t> longHeader = {0xC3, 1, 2, 3};
    const std::vector<uint8_t> shortHeader = {0x43, 1, 2, 3, 4, 5};
    PeekWindow window;
    window.start(100);
    EXPECT_FALSE(window.skips(0, shortHeader));  // no verdict selected anything yet
    window.markShown(6);
    window.passAndPeek({6, 100, 0x80, 0x80});
    EXPECT_FALSE(window.skips(6, longHeader));
    EXPECT_FALSE(window.skips(7, shortHeader));  // not where the window stands
    EXPECT_TRUE(window.skips(6, shortHeader));
    EXPECT_TRUE(window.skips(12, {}));  // an empty datagram holds nothing to show
    EXPECT_EQ(window.passLimit(), 12u);
    EXPECT_EQ(window.readLimit(), 112u);
    ASSERT_TRUE(window.due(16));
    EXPECT_EQ(window.due(16)->begin, 12u);
    window.markShown(16);
    // Shown but not passed yet: the next one waits for the verdict.
    EXPECT_FALSE(window.skips(16, shortHeader));
    window.passAndPeek({4, 100});  // a verdict that selects nothing shows every datagram
    EXPECT_FALSE(window.skips(16, shortHeader));
}

}  // namespace
}  // namespace tovrin
