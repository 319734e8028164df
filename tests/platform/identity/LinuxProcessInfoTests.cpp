#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "TovrinPlatform/identity/LinuxProcessInfo.h"
#include "TovrinPlatform/testing/TemporaryFolder.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Commands.h"

namespace tovrin {
namespace {

namespace fs = std::filesystem;
using test::ChildProcess;

// Field 22 of /proc/<pid>/stat as Python reads it: a reference that shares no code with ours.
uint64_t startTimeByPython(pid_t pid) {
    const auto result = test::runCommand(
        "python3 -c \"import sys; print(open('/proc/" + std::to_string(pid) +
        "/stat').read().rsplit(')', 1)[1].split()[19])\"");
    return std::stoull(result.output);
}

TEST(LinuxProcessInfoTests, ThisProcessThroughProc) {
    LinuxProcessInfo info;
    EXPECT_EQ(info.executablePath(static_cast<uint32_t>(::getpid())), fs::read_symlink("/proc/self/exe").string());

    const auto token = info.auditToken(static_cast<uint32_t>(::getpid()));
    ASSERT_TRUE(token);
    EXPECT_EQ(AuditToken::word(*token, AuditToken::effectiveUserWord), ::geteuid());
    EXPECT_EQ(AuditToken::word(*token, AuditToken::processWord), static_cast<uint32_t>(::getpid()));
    if (test::hasTool("python3")) {
        EXPECT_EQ(AuditToken::word(*token, AuditToken::processVersionWord),
                  static_cast<uint32_t>(startTimeByPython(::getpid())));
    }
}

// A command name with spaces and parentheses must not shift the fields of the stat file.
TEST(LinuxProcessInfoTests, AProgramNamedWithParenthesesAndSpaces) {
    if (!test::hasTool("python3")) GTEST_SKIP() << "python3 is missing";
    TemporaryFolder folder;
    const fs::path program = folder.path() / "a) b (c";
    fs::copy_file("/usr/bin/sleep", program);
    ChildProcess child(program, {"infinity"});
    ASSERT_GT(child.pid(), 0);

    LinuxProcessInfo info;
    EXPECT_EQ(info.executablePath(child.id()), program.string());
    const auto token = info.auditToken(child.id());
    ASSERT_TRUE(token);
    EXPECT_EQ(AuditToken::word(*token, AuditToken::processVersionWord),
              static_cast<uint32_t>(startTimeByPython(child.pid())));
}

TEST(LinuxProcessInfoTests, AProcessThatExitedYieldsNothing) {
    ChildProcess child("/usr/bin/sleep", {"infinity"});
    const uint32_t pid = child.id();
    LinuxProcessInfo info;
    ASSERT_TRUE(info.auditToken(pid));
    child.stop();
    EXPECT_FALSE(info.auditToken(pid));
    EXPECT_FALSE(info.executablePath(pid));
}

// A program removed after it started keeps the path it was started from; a file whose name merely
// ends like the kernel's mark keeps its name.
TEST(LinuxProcessInfoTests, ARemovedProgramKeepsItsPath) {
    TemporaryFolder folder;
    const fs::path removed = folder.path() / "tool";
    const fs::path lookalike = folder.path() / "tool (deleted)";
    fs::copy_file("/usr/bin/sleep", removed);
    fs::copy_file("/usr/bin/sleep", lookalike);
    ChildProcess first(removed, {"infinity"});
    ChildProcess second(lookalike, {"infinity"});
    fs::remove(removed);

    LinuxProcessInfo info;
    EXPECT_EQ(info.executablePath(first.id()), removed.string());
    EXPECT_EQ(info.executablePath(second.id()), lookalike.string());
}

}  // namespace
}  // namespace tovrin
