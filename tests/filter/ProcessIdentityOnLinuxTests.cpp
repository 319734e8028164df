/*
 * Runs ProcessIdentityLookup against this Linux machine. LinuxProcessInfo gives audit tokens and
 * executable paths of live processes. LinuxCodeSigning matches executables against records written
 * into a temporary trust store and against a Debian package database. The cases cover the test
 * program itself, a child whose program is replaced or removed while it runs, and an installed
 * coreutils program.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "TovrinFilter/ProcessIdentityLookup.h"
#include "TovrinPlatform/identity/LinuxCodeSigning.h"
#include "TovrinPlatform/identity/LinuxProcessInfo.h"
#include "TovrinPlatform/log/Logger.h"
#include "TovrinPlatform/testing/CapturingLogSink.h"
#include "TovrinPlatform/testing/TemporaryFolder.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DpkgDatabase.h"
#include "tests/support/SignatureFixtures.h"

namespace tovrin {
namespace {

namespace fs = std::filesystem;
using test::ChildProcess;
using Result = ProcessIdentityLookup::SignedIdentity;
using Signer = AppIdentity::Signer;

// Processes of this machine identified through /proc, a trust store in a temporary folder and a
// package database (this machine's own, or an empty one).
class ProcessIdentityOnLinuxTests : public ::testing::Test {
  protected:
    // An empty database argument builds a fresh package database folder under work; the members
    // are initialised in declaration order, so work, log and packages are ready before signing
    // uses them.
    explicit ProcessIdentityOnLinuxTests(std::string database = "")
        : work(fs::canonical(workFolder.path())),
          packages(database.empty() ? test::DpkgDatabase(work / "dpkg").folder().string() : database, log),
          signing(trust.path().string(), packages, log) {}

    // A process that has gone gives no token, and so no identity, before the lookup is asked.
    std::optional<Result> identity(uint32_t pid) {
        const auto token = processes.auditToken(pid);
        if (!token) return std::nullopt;
        return lookup.codeSigningIdentity(*token);
    }

    TemporaryFolder trust;
    TemporaryFolder workFolder;
    fs::path work;
    CapturingLogSink sink;
    Logger log{"Tovrin.filter", "lifecycle", sink};
    DebianPackageIndex packages;
    LinuxCodeSigning signing;
    LinuxProcessInfo processes;
    ProcessIdentityLookup lookup{signing, processes};
};

TEST_F(ProcessIdentityOnLinuxTests, TheTestProgramItselfThroughATrustStoreRecord) {
    const fs::path self = fs::read_symlink("/proc/self/exe");
    // The record ties this executable's path and SHA-256 checksum to a team and identifier; "info"
    // supplies the version the result reports.
    test::writeRecord(trust.path(), "tests",
                         {{"path", self.string()},
                          {"identifier", "com.example.tovrin-tests"},
                          {"teamIdentifier", "TESTTEAM01"},
                          {"sha256", test::checksum("sha256sum", self)},
                          {"info", {{"CFBundleShortVersionString", "1.0"}}}});
    EXPECT_EQ(identity(static_cast<uint32_t>(::getpid())),
              (Result{AppIdentity(Signer::team("TESTTEAM01"), "com.example.tovrin-tests"), "1.0"}));
}

TEST_F(ProcessIdentityOnLinuxTests, ThisProcessByItsExecutablePath) {
    EXPECT_EQ(lookup.executablePathIdentity(static_cast<uint32_t>(::getpid())),
              AppIdentity(Signer::unverified(), fs::read_symlink("/proc/self/exe").string()));
    ChildProcess child("/usr/bin/sleep", {"infinity"});
    const uint32_t gone = child.id();
    // Once the child is stopped its pid names no process, so no path is found.
    child.stop();
    EXPECT_EQ(lookup.executablePathIdentity(gone), std::nullopt);
}

// Unsigned code is named by its path; a program replaced or removed after its process started no
// longer lends the process its record: the process becomes unverified, while a process of the new
// program takes the record's identity.
TEST_F(ProcessIdentityOnLinuxTests, AProcessWhoseProgramWasReplacedIsUnverified) {
    const fs::path tool = work / "tool";
    // A copy in the work folder has no trust-store record or package entry, so it is unsigned.
    fs::copy_file("/usr/bin/sleep", tool);
    ChildProcess unsignedTool(tool, {"infinity"});
    EXPECT_EQ(identity(unsignedTool.id()), (Result{AppIdentity(Signer::unverified(), tool.string()), std::nullopt}));
    unsignedTool.stop();

    const auto record = [&](const fs::path& content) {
        test::writeRecord(trust.path(), "tool",
                             {{"path", tool.string()},
                              {"identifier", "com.example.tool"},
                              {"teamIdentifier", "TOOLTEAM01"},
                              {"sha256", test::checksum("sha256sum", content)}});
    };
    const Result signedTool{AppIdentity(Signer::team("TOOLTEAM01"), "com.example.tool"), std::nullopt};
    const Result unverifiedTool{AppIdentity(Signer::unverified(), tool.string()), std::nullopt};
    // The record carries the checksum of the content the old process starts with, so that process
    // takes the record's identity.
    record(tool);
    ChildProcess old(tool, {"infinity"});
    EXPECT_EQ(identity(old.id()), signedTool);

    // New content and a record with its checksum: the old process, still running the earlier
    // program, no longer matches, while a process of the new program does.
    test::replaceFile("/usr/bin/tail", tool);
    record(tool);
    ChildProcess fresh(tool, {"-f", "/dev/null"});
    EXPECT_EQ(identity(old.id()), unverifiedTool);
    EXPECT_EQ(identity(fresh.id()), signedTool);

    // With the file gone both results stay as before; the fresh process keeps the record's
    // identity.
    fs::remove(tool);
    EXPECT_EQ(identity(old.id()), unverifiedTool);
    EXPECT_EQ(identity(fresh.id()), signedTool);
}

class ProcessIdentityOfDebianProgramsTests : public ProcessIdentityOnLinuxTests {
  protected:
    // Uses this machine's own package database instead of an empty one.
    ProcessIdentityOfDebianProgramsTests() : ProcessIdentityOnLinuxTests(DebianPackageIndex::defaultDatabase) {}
};

TEST_F(ProcessIdentityOfDebianProgramsTests, AnInstalledProgramIsPlatformCodeNamedByItsPackageAndVersion) {
    // The installed coreutils version, which the lookup is expected to report for sleep.
    const std::string version = test::runCommand("dpkg-query -W -f='${Version}' coreutils").output;
    ASSERT_FALSE(version.empty());
    ChildProcess sleeper("/usr/bin/sleep", {"infinity"});
    EXPECT_EQ(identity(sleeper.id()), (Result{AppIdentity(Signer::apple(), "coreutils"), version}));
}

}  // namespace
}  // namespace tovrin
