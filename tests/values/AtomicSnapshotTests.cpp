#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TovrinCore/values/AtomicCounter.h"
#include "TovrinCore/values/AtomicSnapshot.h"

namespace tovrin {
namespace {

TEST(AtomicSnapshot, ValueFollowsStores) {
    AtomicSnapshot<std::vector<int>> cell(std::vector<int>{1, 2, 3});
    EXPECT_EQ(cell.value(), (std::vector<int>{1, 2, 3}));

    const std::shared_ptr<const std::vector<int>> taken = cell.load();
    cell.store(std::vector<int>{4});
    EXPECT_EQ(cell.value(), std::vector<int>{4});
    // What a reader took before the store stays whole and usable.
    EXPECT_EQ(*taken, (std::vector<int>{1, 2, 3}));

    auto shared = std::make_shared<const std::vector<int>>(std::vector<int>{7, 8});
    cell.store(shared);
    EXPECT_EQ(cell.load(), shared);  // stored as it is, not copied
}

TEST(AtomicSnapshot, UpdateAppliesTheChangeToTheNewestValue) {
    AtomicSnapshot<std::string> cell(std::string("a"));
    int calls = 0;
    cell.update([&](std::string value) {
        ++calls;
        return value + "b";
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(cell.value(), "ab");
    cell.store(std::string("x"));
    cell.update([](std::string value) { return value + "y"; });
    EXPECT_EQ(cell.value(), "xy");
}

TEST(AtomicSnapshot, UpdateRunsAgainOnAValueStoredInBetween) {
    AtomicSnapshot<int> cell(1);
    std::vector<int> arguments;
    cell.update([&](int value) {
        arguments.push_back(value);
        // A store landing between the update's load and its compare-exchange, made here so that
        // it lands there every time.
        if (arguments.size() == 1) cell.store(10);
        return value * 100 + static_cast<int>(arguments.size());
    });
    EXPECT_EQ(arguments, (std::vector<int>{1, 10}));
    EXPECT_EQ(cell.value(), 1002);  // only the last attempt's result is kept
}

TEST(AtomicCounter, StartsInRangeAndCountsUp) {
    constexpr uint64_t highest = (uint64_t{1} << 63) - 1;
    uint64_t previous = 0;
    bool allEqual = true;
    for (int i = 0; i < 8; ++i) {
        AtomicCounter counter;
        const uint64_t start = counter.current();
        EXPECT_GE(start, 1u);
        EXPECT_LE(start, highest);
        if (i > 0 && start != previous) allEqual = false;
        previous = start;
        for (int n = 0; n < 5; ++n) counter.bump();
        EXPECT_EQ(counter.current(), start + 5);
    }
    EXPECT_FALSE(allEqual);  // drawn at random, not a constant
}

}  // namespace
}  // namespace tovrin
