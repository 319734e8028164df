// The checked process of a control connection, held with real processes: programs in the test's
// own namespaces and in namespaces of their own (made by unshare), a program that runs another
// one (from its main thread or another), one that ends, one whose main thread ends before the
// rest, and a newer process given the id of one that ended. Each is watched by the kernel's exec
// count, which needs root (CAP_BPF and CAP_PERFMON); skipped where it cannot be loaded.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TovrinPlatform/control/ControlPeerExecWatch.h"
#include "TovrinPlatform/control/ControlPeerProcess.h"
#include "TovrinPlatform/system/FileDescriptor.h"
#include "TovrinPlatform/testing/TemporaryFolder.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Commands.h"
#include "tests/support/Eventually.h"
#include "tests/support/ForkedChild.h"

namespace tovrin {
namespace {

using test::Child;
using test::ChildProcess;
using test::Signal;
using test::eventually;
using test::runCommand;

const std::string sleepProgram = "/usr/bin/sleep";

FileDescriptor pidfdOf(pid_t pid) {
    return FileDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

std::string executableOf(pid_t pid) {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
}

// The kernel's thread state of a process's main thread ('R', 'S', 'Z', ...); 0 once it is gone.
char mainThreadState(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
}

// Whether the process runs `program` and sleeps in it: past its exec, whose count the kernel
// takes only after the image the process shows changed, but before the program's first
// instruction.
bool asleepIn(pid_t pid, const std::string& program) {
    std::error_code error;
    return executableOf(pid) == std::filesystem::canonical(program, error).string() && mainThreadState(pid) == 'S';
}

// The first child of a process, once it has one running sleep: unshare's, when it forks into a
// pid namespace of its own.
std::optional<pid_t> sleepingChildOf(pid_t parent) {
    std::optional<pid_t> found;
    eventually([&] {
        std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
        pid_t child = 0;
        if (children >> child && executableOf(child) == sleepProgram) found = child;
        return found.has_value();
    });
    return found;
}

class ControlPeerProcessTests : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string failure;
        execs = ControlPeerExecWatch::open(failure);
        if (!execs) GTEST_SKIP() << "execs cannot be counted here: " << failure;
    }

    std::optional<ControlPeerProcess> hold(pid_t pid, int pidfd) { return ControlPeerProcess::hold(pid, pidfd, *execs); }
    std::optional<ControlPeerProcess> hold(pid_t pid) {
        const FileDescriptor pidfd = pidfdOf(pid);
        return hold(pid, pidfd.get());
    }

    std::shared_ptr<ControlPeerExecWatch> execs;
};

// Credentials sent from a pid namespace of one's own may name any process of it, so only a process
// of the filter's own user and pid namespaces is held.
TEST_F(ControlPeerProcessTests, HoldsOnlyAProcessOfTheFiltersOwnNamespaces) {
    if (!std::filesystem::exists(sleepProgram)) GTEST_SKIP() << "needs " << sleepProgram;
    struct Case {
        const char* name;
        std::vector<std::string> unshare;  // none: sleep itself
        bool forks;
        bool held;
    };
    const std::vector<Case> cases = {
        {"the test's own namespaces", {}, false, true},
        {"a user namespace of its own", {"--user", "--map-root-user"}, false, false},
        {"a user and pid namespace of its own", {"--user", "--map-root-user", "--pid", "--fork"}, true, false},
        {"a pid namespace of its own", {"--pid", "--fork"}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.unshare.empty() && runCommand("unshare " + c.unshare.front() + " true 2>&1").status != 0) {
            std::cout << "this machine does not let the test make " << c.name << "\n";
            continue;
        }
        std::vector<std::string> arguments = c.unshare;
        if (!c.unshare.empty()) arguments.push_back(sleepProgram);
        arguments.push_back("60");
        ChildProcess child(c.unshare.empty() ? sleepProgram : "/usr/bin/unshare", arguments);
        ASSERT_GT(child.pid(), 0);
        std::optional<pid_t> sleeping = child.pid();
        if (c.forks) {
            sleeping = sleepingChildOf(child.pid());
        } else {
            eventually([&] { return executableOf(child.pid()) == sleepProgram; });
        }
        ASSERT_TRUE(sleeping && executableOf(*sleeping) == sleepProgram);
        EXPECT_EQ(hold(*sleeping).has_value(), c.held);
    }
}

// The same process, its id unchanged, running another program is not the one that was checked; nor
// is it once it ran the same program again, which an unchecked program in between could have done.
TEST_F(ControlPeerProcessTests, AProcessThatRunsAProgramAgainOrAnotherNoLongerRunsTheHeldImage) {
    TemporaryFolder folder;
    const auto waitFor = [&](const char* name) {
        return "while [ ! -e '" + (folder.path() / name).string() + "' ]; do sleep 0.01; done; ";
    };
    const std::string second = "touch '" + (folder.path() / "again").string() + "'; " + waitFor("go2") + "exec " +
                               sleepProgram + " 60";
    ChildProcess child("/bin/sh", {"-c", waitFor("go") + "exec /bin/sh -c \"" + second + "\""});
    ASSERT_GT(child.pid(), 0);
    ASSERT_TRUE(eventually([&] { return asleepIn(child.pid(), "/bin/sh"); }));
    const auto first = hold(child.pid());
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->runsHeldImage());
    EXPECT_EQ(first->effectiveUserID(), ::geteuid());

    std::ofstream((folder.path() / "go").string()) << "";
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(folder.path() / "again"); }));
    const auto again = hold(child.pid());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->heldImage(), first->heldImage());  // the same program, run again
    EXPECT_FALSE(first->runsHeldImage());
    EXPECT_TRUE(again->runsHeldImage());

    std::ofstream((folder.path() / "go2").string()) << "";
    ASSERT_TRUE(eventually([&] { return asleepIn(child.pid(), sleepProgram); }));
    EXPECT_FALSE(again->runsHeldImage());
    EXPECT_NE(again->image(), again->heldImage());
}

TEST_F(ControlPeerProcessTests, AProcessThatEndedIsNoLongerHeldNorHoldable) {
    ChildProcess child(sleepProgram, {"60"});
    ASSERT_TRUE(eventually([&] { return asleepIn(child.pid(), sleepProgram); }));
    const FileDescriptor pidfd = pidfdOf(child.pid());
    const auto process = hold(child.pid(), pidfd.get());
    ASSERT_TRUE(process);
    EXPECT_TRUE(process->runsHeldImage());
    child.stop();
    EXPECT_FALSE(process->runsHeldImage());
    EXPECT_EQ(process->effectiveUserID(), std::nullopt);
    EXPECT_FALSE(hold(child.pid(), pidfd.get()));
}

// A newer process that got an ended process's id, running the same program, is not the process
// that was held: the folder held names the process itself, not its number.
TEST_F(ControlPeerProcessTests, ANewerProcessWithTheHeldProcesssIdIsNotIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "handing out a chosen process id needs root";
    ChildProcess first(sleepProgram, {"60"});
    const pid_t pid = first.pid();
    ASSERT_TRUE(eventually([&] { return asleepIn(pid, sleepProgram); }));
    const auto process = hold(pid);
    ASSERT_TRUE(process);
    first.stop();

    // The kernel gives the next new process the id after the last one handed out; another process
    // of the machine may take it first, so the test tries again.
    std::optional<ChildProcess> newer;
    for (int attempt = 0; attempt < 200 && !newer; ++attempt) {
        std::ofstream("/proc/sys/kernel/ns_last_pid") << pid - 1;
        newer.emplace(sleepProgram, std::vector<std::string>{"60"});
        if (newer->pid() != pid) newer.reset();
    }
    if (!newer) GTEST_SKIP() << "process id " << pid << " went to other processes 200 times";
    ASSERT_TRUE(eventually([&] { return asleepIn(pid, sleepProgram); }));
    EXPECT_FALSE(process->runsHeldImage());
    EXPECT_EQ(process->effectiveUserID(), std::nullopt);
    // By its id alone, the newcomer would pass for the held process: same id, same program.
    const auto newcomer = hold(pid);
    ASSERT_TRUE(newcomer);
    EXPECT_TRUE(newcomer->runsHeldImage());
    EXPECT_EQ(newcomer->heldImage(), process->heldImage());
}

// Starts another thread of the calling process (a forked child) running `body`.
void startThread(void* (*body)(void*)) {
    pthread_t thread;
    ::pthread_create(&thread, nullptr, body, nullptr);
}

// A thread other than the main one runs another program: the process keeps its id (the thread
// takes it over), its program is not the one held.
TEST_F(ControlPeerProcessTests, AProgramRunFromAnotherThreadIsNotTheHeldImage) {
    const Signal go;
    Child child([&] {
        if (go.await() != 1) return;
        startThread([](void*) -> void* {
            ::execl(sleepProgram.c_str(), "sleep", "60", nullptr);
            return nullptr;
        });
        while (true) ::pause();
    });
    ASSERT_GT(child.pid(), 0);
    const auto process = hold(child.pid());
    ASSERT_TRUE(process);
    EXPECT_TRUE(process->runsHeldImage());
    go.raise();
    ASSERT_TRUE(eventually([&] { return asleepIn(child.pid(), sleepProgram); }));
    EXPECT_FALSE(process->runsHeldImage());
}

// A process whose main thread ended while another runs on is still the process that was held,
// running its program, until its last thread ends.
TEST_F(ControlPeerProcessTests, AProcessWhoseMainThreadEndedFirstRunsTheHeldImageUntilItEnds) {
    const Signal go;
    Child child([&] {
        if (go.await() != 1) return;
        startThread([](void*) -> void* {
            while (true) ::pause();
        });
        ::syscall(SYS_exit, 0);  // the main thread alone
    });
    ASSERT_GT(child.pid(), 0);
    const auto process = hold(child.pid());
    ASSERT_TRUE(process);
    go.raise();
    ASSERT_TRUE(eventually([&] { return mainThreadState(child.pid()) == 'Z'; }));
    EXPECT_TRUE(process->runsHeldImage());
    child.stop();
    EXPECT_FALSE(process->runsHeldImage());
}

}  // namespace
}  // namespace tovrin
