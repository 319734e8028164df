#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <string>
#include <thread>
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

// Readers keep what they read in caches of their own; none of them may keep an old value alive
// once nobody uses it: not a thread that read it and went idle, not one that ended, not after the
// cell itself ended.
TEST(AtomicSnapshot, AStoreFreesWhatAnIdleThreadReadOnceItLetsGo) {
    auto first = std::make_shared<const std::string>("first");
    const std::weak_ptr<const std::string> watch = first;
    AtomicSnapshot<std::string> cell(std::move(first));

    std::latch read(1), storeDone(1), letGo(1), finish(1);
    std::thread reader([&] {
        EXPECT_EQ(cell.value(), "first");
        std::shared_ptr<const std::string> held = cell.load();
        read.count_down();
        storeDone.wait();
        EXPECT_EQ(*held, "first");
        held.reset();
        letGo.count_down();
        finish.wait();  // alive, idle, and reading nothing more
    });
    read.wait();
    cell.store(std::string("second"));
    EXPECT_FALSE(watch.expired());  // still held by the reader
    storeDone.count_down();
    letGo.wait();
    EXPECT_TRUE(watch.expired());
    finish.count_down();
    reader.join();
    EXPECT_EQ(cell.value(), "second");
}

TEST(AtomicSnapshot, AThreadThatEndsHoldsNothing) {
    auto value = std::make_shared<const std::string>("kept");
    const std::weak_ptr<const std::string> watch = value;
    AtomicSnapshot<std::string> cell(std::move(value));
    for (int round = 0; round < 3; ++round) {
        std::thread([&] { EXPECT_EQ(*cell.load(), "kept"); }).join();
        EXPECT_EQ(watch.use_count(), 1);  // the cell's own reference only
    }
}

TEST(AtomicSnapshot, ACellThatEndsFreesItsValueWhileItsReadersLive) {
    std::weak_ptr<const std::string> watch;
    std::latch read(1), finish(1);
    std::thread reader;
    {
        auto value = std::make_shared<const std::string>("gone");
        watch = value;
        AtomicSnapshot<std::string> cell(std::move(value));
        reader = std::thread([&] {
            EXPECT_EQ(cell.value(), "gone");
            read.count_down();
            finish.wait();
        });
        read.wait();
    }
    EXPECT_TRUE(watch.expired());
    finish.count_down();
    reader.join();
}

// A thread-local whose destructor reads a cell after the thread has dropped its caches: made
// before the thread's first read, it ends after the thread's own end-of-thread cleanup.
struct ReadsWhenTheThreadEnds {
    const AtomicSnapshot<std::string>* cell = nullptr;
    std::string* seen = nullptr;
    ~ReadsWhenTheThreadEnds() {
        if (cell != nullptr) *seen = cell->value() + "/" + *cell->load();
    }
};
thread_local ReadsWhenTheThreadEnds readsWhenTheThreadEnds;

TEST(AtomicSnapshot, ReadsWhileAThreadEndsStillWork) {
    auto value = std::make_shared<const std::string>("late");
    const std::weak_ptr<const std::string> watch = value;
    AtomicSnapshot<std::string> cell(std::move(value));
    std::string seen;
    std::thread([&] {
        readsWhenTheThreadEnds.cell = &cell;
        readsWhenTheThreadEnds.seen = &seen;
        EXPECT_EQ(cell.value(), "late");
    }).join();
    EXPECT_EQ(seen, "late/late");
    EXPECT_EQ(watch.use_count(), 1);  // the late reads cached nothing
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
