/*
 * Builds imitation proc trees in temporary folders and checks which process
 * SystemResolver::findProcess takes for the resolver. Each process is a folder holding a comm file
 * and a status file with its Uid line. The expected answers require an exact name match. They
 * require the owner to be the resolver's account or root. They require the lowest id when two
 * qualify. Folders whose names are not numbers are ignored. A proc root that does not exist gives
 * no answer.
 */
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TovrinPlatform/identity/SystemResolver.h"
#include "TovrinPlatform/testing/TemporaryFolder.h"

namespace tovrin {
namespace {

// A process's name is its owner's to choose: only one of the resolver's account, or of root,
// is taken for the resolver.
TEST(SystemResolverTests, FindsTheResolverByItsProcessNameAndAccount) {
    constexpr uint32_t resolverAccount = 991;
    struct Process {
        std::string folder;
        std::string comm;
        // Processes owned by the resolver's account need not name their owner.
        uint32_t user = resolverAccount;
    };
    struct Case {
        const char* name;
        std::vector<Process> processes;
        std::optional<uint32_t> expected;
    };
    const std::vector<Case> cases = {
        {"running", {{"1", "systemd\n", 0}, {"412", "systemd-resolve\n"}, {"900", "bash\n", 1000}}, 412},
        {"not running", {{"1", "systemd\n", 0}, {"2", "systemd-resolved\n"}}, std::nullopt},
        {"the lowest of two", {{"730", "systemd-resolve\n"}, {"95", "systemd-resolve\n"}}, 95},
        {"run by root", {{"230", "systemd-resolve\n", 0}}, 230},
        {"a user's program of that name, with a lower id",
         {{"40", "systemd-resolve\n", 1000}, {"412", "systemd-resolve\n"}},
         412},
        {"only a user's program of that name", {{"40", "systemd-resolve\n", 1000}}, std::nullopt},
        {"not a process folder", {{"self", "systemd-resolve\n"}, {"12x", "systemd-resolve\n"}}, std::nullopt},
        {"a process without a name", {{"7", ""}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        for (const Process& process : c.processes) {
            std::filesystem::create_directories(folder.path() / process.folder);
            std::ofstream(folder.path() / process.folder / "comm") << process.comm;
            const std::string id = std::to_string(process.user);
            // All four Uid fields get the same id, so the cases do not depend on which one is
            // read.
            std::ofstream(folder.path() / process.folder / "status")
                << "Name:\t" << process.comm << "Uid:\t" << id << "\t" << id << "\t" << id << "\t" << id << "\n";
        }
        // The temporary folder stands where /proc would be.
        EXPECT_EQ(SystemResolver::findProcess(resolverAccount, folder.path()), c.expected);
    }
    EXPECT_EQ(SystemResolver::findProcess(resolverAccount, "/nonexistent/proc"), std::nullopt);
}

}  // namespace
}  // namespace tovrin
