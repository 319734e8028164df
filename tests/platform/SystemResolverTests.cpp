/*
 * Checks SystemResolver::findProcess against fake proc trees built in a temporary folder, with one
 * folder per process id and a comm file holding the name. Only numeric folders whose name is
 * exactly systemd-resolve count, and the lowest id wins. A missing root gives nullopt.
 */
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TovrinPlatform/SystemResolver.h"
#include "TovrinPlatform/testing/TemporaryFolder.h"

namespace tovrin {
namespace {

TEST(SystemResolverTests, FindsTheResolverByItsProcessName) {
    struct Process {
        std::string folder;
        std::string comm;
    };
    struct Case {
        const char* name;
        std::vector<Process> processes;
        std::optional<uint32_t> expected;
    };
    const std::vector<Case> cases = {
        {"running", {{"1", "systemd\n"}, {"412", "systemd-resolve\n"}, {"900", "bash\n"}}, 412},
        {"not running", {{"1", "systemd\n"}, {"2", "systemd-resolved\n"}}, std::nullopt},
        {"the lowest of two", {{"730", "systemd-resolve\n"}, {"95", "systemd-resolve\n"}}, 95},
        {"not a process folder", {{"self", "systemd-resolve\n"}, {"12x", "systemd-resolve\n"}}, std::nullopt},
        {"a process without a name", {{"7", ""}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        for (const Process& process : c.processes) {
            std::filesystem::create_directories(folder.path() / process.folder);
            // The name is written with a trailing newline, as the cases list it.
            std::ofstream(folder.path() / process.folder / "comm") << process.comm;
        }
        EXPECT_EQ(SystemResolver::findProcess(folder.path()), c.expected);
    }
    EXPECT_EQ(SystemResolver::findProcess("/nonexistent/proc"), std::nullopt);
}

}  // namespace
}  // namespace tovrin
