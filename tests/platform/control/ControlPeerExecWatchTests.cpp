// The kernel's count of a watched process's execs and end, with real processes: the count moves for
// the watched process alone, and the slots are bounded, a process that finds none being not held
// at all. Needs root (CAP_BPF and CAP_PERFMON); skipped where the programs cannot be
// loaded.
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TovrinPlatform/control/ControlPeerExecWatch.h"
#include "TovrinPlatform/control/ControlPeerProcess.h"
#include "TovrinPlatform/system/FileDescriptor.h"
#include "TovrinPlatform/testing/TemporaryFolder.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Eventually.h"

namespace tovrin {
namespace {

using test::ChildProcess;
using test::eventually;

const std::string sleepProgram = "/usr/bin/sleep";

// Process ids no process can have: beyond the largest the kernel hands out.
constexpr pid_t unusedPid = 1 << 23;

std::string executableOf(pid_t pid) {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
}

// Whether the process runs `program` and sleeps in it: past its exec, whose count the kernel
// takes only after the image the process shows changed.
bool asleepIn(pid_t pid, const std::string& program) {
    std::error_code error;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    return executableOf(pid) == std::filesystem::canonical(program, error).string() &&
           close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

// A shell that runs sleep once the file `go` in `folder` exists.
ChildProcess execOnSignal(const TemporaryFolder& folder) {
    return ChildProcess("/bin/sh", {"-c", "while [ ! -e '" + (folder.path() / "go").string() +
                                              "' ]; do sleep 0.01; done; exec " + sleepProgram + " 60"});
}

class ControlPeerExecWatchTests : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string failure;
        execs = ControlPeerExecWatch::open(failure);
        if (!execs) GTEST_SKIP() << "execs cannot be counted here: " << failure;
    }

    std::shared_ptr<ControlPeerExecWatch> execs;
};

TEST_F(ControlPeerExecWatchTests, AnExecMovesTheCountOfTheProcessThatRanItAlone) {
    TemporaryFolder folder;
    ChildProcess running = execOnSignal(folder);
    ChildProcess staying(sleepProgram, {"60"});
    ASSERT_TRUE(eventually([&] { return asleepIn(running.pid(), "/bin/sh"); }));
    ASSERT_TRUE(eventually([&] { return asleepIn(staying.pid(), sleepProgram); }));
    const auto runs = execs->watch(running.pid());
    const auto stays = execs->watch(staying.pid());
    ASSERT_TRUE(runs && stays);
    std::ofstream((folder.path() / "go").string()) << "";
    ASSERT_TRUE(eventually([&] { return asleepIn(running.pid(), sleepProgram); }));
    EXPECT_FALSE(runs->unchanged());
    EXPECT_TRUE(stays->unchanged());
    // Watched again after it ran sleep: from here on unchanged.
    const auto since = execs->watch(running.pid());
    ASSERT_TRUE(since);
    EXPECT_TRUE(since->unchanged());
    running.stop();
    EXPECT_FALSE(since->unchanged());
    EXPECT_TRUE(stays->unchanged());
}

// Every slot taken (by ids no process has): the next process is not held, since nothing else would
// see its execs; once the slots are given back, it is.
TEST_F(ControlPeerExecWatchTests, AProcessThatFindsNoSlotIsNotHeld) {
    std::vector<ControlPeerExecWatch::Watch> taken;
    for (pid_t i = 0; i < static_cast<pid_t>(ControlPeerExecWatch::slots); ++i) {
        auto watch = execs->watch(unusedPid + i);
        ASSERT_TRUE(watch) << i;
        taken.push_back(std::move(*watch));
    }
    EXPECT_FALSE(execs->watch(unusedPid - 1));
    auto shared = execs->watch(unusedPid);  // a second watch of a watched process shares its slot
    EXPECT_TRUE(shared);
    EXPECT_EQ(execs->watchedProcesses(), ControlPeerExecWatch::slots);

    TemporaryFolder folder;
    ChildProcess child = execOnSignal(folder);
    ASSERT_TRUE(eventually([&] { return asleepIn(child.pid(), "/bin/sh"); }));
    const FileDescriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
    EXPECT_FALSE(ControlPeerProcess::hold(child.pid(), pidfd.get(), *execs));

    taken.clear();
    EXPECT_EQ(execs->watchedProcesses(), 1u);
    shared.reset();
    EXPECT_EQ(execs->watchedProcesses(), 0u);
    const auto watched = ControlPeerProcess::hold(child.pid(), pidfd.get(), *execs);
    ASSERT_TRUE(watched);
    EXPECT_TRUE(watched->runsHeldImage());
    std::ofstream((folder.path() / "go").string()) << "";
    ASSERT_TRUE(eventually([&] { return asleepIn(child.pid(), sleepProgram); }));
    EXPECT_FALSE(watched->runsHeldImage());
}

}  // namespace
}  // namespace tovrin
