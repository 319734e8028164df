#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "TovrinPlatform/system/InstanceLock.h"
#include "TovrinPlatform/testing/TemporaryFolder.h"
#include "tests/support/ForkedChild.h"

namespace tovrin {
namespace {

using State = InstanceLock::State;

// Another process holds the lock while it runs, and is named; once it is killed (its lock goes with
// it, its file stays) the lock is taken over, and the holder's file goes when it lets go.
TEST(InstanceLock, OneProcessHoldsItWhileItRunsAndADeadOnesIsTakenOver) {
    TemporaryFolder folder;
    const auto path = folder.path() / "filter.lock";
    test::Signal held, done;
    test::Child holder([&] {
        const InstanceLock lock = InstanceLock::take(path);
        held.raise(lock.state() == State::taken ? 1 : 2);
        done.await();
    });
    ASSERT_EQ(held.await(), 1);

    const InstanceLock refused = InstanceLock::take(path);
    EXPECT_EQ(refused.state(), State::heldByAnother);
    EXPECT_EQ(refused.holder(), holder.pid());

    holder.stop();
    ASSERT_TRUE(std::filesystem::exists(path));
    {
        const InstanceLock taken = InstanceLock::take(path);
        EXPECT_EQ(taken.state(), State::taken);
        struct stat mode {};
        ASSERT_EQ(::stat(path.c_str(), &mode), 0);
        EXPECT_EQ(mode.st_mode & 0777, 0600u);
    }
    EXPECT_FALSE(std::filesystem::exists(path));

    const InstanceLock nowhere = InstanceLock::take(folder.path() / "missing" / "filter.lock");
    EXPECT_EQ(nowhere.state(), State::failed);
    EXPECT_EQ(nowhere.error(), ENOENT);
}

}  // namespace
}  // namespace tovrin
