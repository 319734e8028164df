#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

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
using Status = CodeSigning::Status;
using Flags = CodeSigning::Flags;

const CodeRequirement platform{CodeRequirement::Platform{}};
CodeRequirement team(std::string id) {
    return CodeRequirement{CodeRequirement::Team{std::move(id)}};
}

// Code signing over a trust store in a temporary folder and a package database: this machine's
// own, or one written for the test (empty unless the test adds packages).
class LinuxCodeSigningTests : public ::testing::Test {
  protected:
    LinuxCodeSigningTests() : work(fs::canonical(workFolder.path())), database(work / "var/lib/dpkg") {}

    LinuxCodeSigning& signing(const std::string& packageDatabase) {
        if (!signing_) {
            packages_.emplace(packageDatabase, log);
            signing_.emplace(trust.path().string(), *packages_, log);
        }
        return *signing_;
    }
    LinuxCodeSigning& signing() { return signing(database.folder().string()); }
    DebianPackageIndex& packages() { return *packages_; }

    std::optional<CodeSigning::RunningCode> running(const ChildProcess& child) {
        const auto token = LinuxProcessInfo().auditToken(child.id());
        if (!token) return std::nullopt;
        return signing().guestCode(*token);
    }

    TemporaryFolder trust;
    TemporaryFolder workFolder;
    fs::path work;
    test::DpkgDatabase database;
    CapturingLogSink sink;
    Logger log{"Tovrin.filter", "lifecycle", sink};

  private:
    std::optional<DebianPackageIndex> packages_;
    std::optional<LinuxCodeSigning> signing_;
};

TEST_F(LinuxCodeSigningTests, InstalledDebianProgramsArePlatformCodeNamedByTheirPackage) {
    const std::string version = test::runCommand("dpkg-query -W -f='${Version}' coreutils").output;
    ASSERT_FALSE(version.empty());
    signing(DebianPackageIndex::defaultDatabase);

    // Through a merged /usr's link, as dpkg records some paths.
    const auto env = signing().staticCode("/bin/env");
    ASSERT_TRUE(env);
    EXPECT_EQ(env->path, fs::canonical("/bin/env").string());
    const auto information = signing().signingInformation(*env, Flags::signingInformation);
    ASSERT_TRUE(information);
    EXPECT_EQ(information->mainExecutable, env->path);
    EXPECT_EQ(information->identifier, "coreutils");
    EXPECT_FALSE(information->teamIdentifier);
    EXPECT_EQ(information->informationPropertyList, (nlohmann::json{{"CFBundleShortVersionString", version}}));
    EXPECT_EQ(signing().checkValidity(*env, Flags::none, platform), Status::ok);
    EXPECT_EQ(signing().checkValidity(*env, Flags::none, team("ABCDE12345")), Status::requirementFailed);

    ChildProcess sleeper("/usr/bin/sleep", {"infinity"});
    const auto code = running(sleeper);
    ASSERT_TRUE(code);
    EXPECT_EQ(signing().staticCode(*code), (CodeSigning::StaticCode{"/usr/bin/sleep"}));
    EXPECT_EQ(signing().checkValidity(*code, Flags::none, platform), Status::ok);

    // A copy outside the package is nobody's code: its signing information names only the file.
    fs::copy_file("/usr/bin/sleep", work / "sleep");
    const auto copy = signing().staticCode((work / "sleep").string());
    ASSERT_TRUE(copy);
    EXPECT_EQ(signing().signingInformation(*copy, Flags::signingInformation),
              (SigningInformation{copy->path, std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(signing().checkValidity(*copy, Flags::none, platform), Status::notSigned);
    EXPECT_FALSE(signing().staticCode((work / "missing").string()));
}

// At start the package index is still being built; a program that runs meanwhile is named and
// checked at once, by its package or by its trust-store record, not once the index is done.
TEST_F(LinuxCodeSigningTests, ProgramsAreCheckedWhileThePackageIndexIsStillBeingBuilt) {
    fs::create_directories(work / "usr/bin");
    const fs::path packaged = work / "usr/bin/sleep";
    const fs::path recorded = work / "usr/bin/sleep-recorded";
    fs::copy_file("/usr/bin/sleep", packaged);
    fs::copy_file("/usr/bin/sleep", recorded);
    database.add(
        "sleeper", "2.1-3",
        {{packaged, test::checksum("md5sum", packaged)}, {recorded, test::checksum("md5sum", recorded)}});
    // Without a checksum of its own, the record's file must match its package's.
    test::writeRecord(trust.path(), "recorded",
                      {{"path", recorded.string()},
                       {"identifier", "com.example.sleeper"},
                       {"teamIdentifier", "TESTTEAM01"}});
    std::future<void> checked;  // outlived by the stall, whose end lets checks that wait end
    const test::DpkgDatabase::Stall stall = database.stall("slow");

    ChildProcess packagedChild(packaged.string(), {"infinity"});
    ChildProcess recordedChild(recorded.string(), {"infinity"});
    const auto packagedCode = running(packagedChild);
    const auto recordedCode = running(recordedChild);
    ASSERT_TRUE(packagedCode && recordedCode);
    checked = std::async(std::launch::async, [&, packagedCode, recordedCode] {
        EXPECT_EQ(signing().checkValidity(*packagedCode, Flags::none, platform), Status::ok);
        const auto information =
            signing().signingInformation(*signing().staticCode(*packagedCode), Flags::signingInformation);
        ASSERT_TRUE(information);
        EXPECT_EQ(information->identifier, "sleeper");
        EXPECT_EQ(signing().checkValidity(*recordedCode, Flags::none, team("TESTTEAM01")), Status::ok);
    });
    ASSERT_EQ(checked.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the checks waited for the package index";
    checked.get();
    EXPECT_EQ(packages().builds(), 0u);
}

TEST_F(LinuxCodeSigningTests, ACopyAlteredByOneByteFailsValidation) {
    const fs::path copy = work / "tests";
    fs::copy_file("/proc/self/exe", copy);
    test::writeRecord(trust.path(), "tests",
                         {{"path", copy.string()},
                          {"identifier", "com.example.tests"},
                          {"teamIdentifier", "TESTTEAM01"},
                          {"sha256", test::checksum("sha256sum", copy)}});
    const auto code = signing().staticCode(copy.string());
    ASSERT_TRUE(code);
    EXPECT_EQ(signing().checkValidity(*code, Flags::none, team("TESTTEAM01")), Status::ok);

    {
        std::fstream file(copy, std::ios::in | std::ios::out | std::ios::binary);
        file.seekg(4096);
        const char byte = static_cast<char>(file.get());
        file.seekp(4096);
        file.put(static_cast<char>(byte ^ 0x01));
    }
    EXPECT_EQ(signing().checkValidity(*code, Flags::none, team("TESTTEAM01")), Status::invalidSignature);
    // Basic validation trusts the content: it only asks whether the record fits the requirement.
    EXPECT_EQ(signing().checkValidity(*code, Flags::basicValidation, team("TESTTEAM01")), Status::ok);
    EXPECT_EQ(signing().checkValidity(*code, Flags::basicValidation, team("OTHERTEAM1")), Status::requirementFailed);
}

// A process's code is what it runs: once its program was replaced on disk (the new file matching
// the record), or removed, the running image no longer matches and the process is not valid code.
TEST_F(LinuxCodeSigningTests, TheRunningImageIsCheckedNotTheFileNowAtItsPath) {
    const fs::path tool = work / "tool";
    fs::copy_file("/usr/bin/sleep", tool);
    const auto record = [&](const fs::path& content) {
        test::writeRecord(trust.path(), "tool",
                             {{"path", tool.string()},
                              {"identifier", "com.example.tool"},
                              {"teamIdentifier", "TOOLTEAM01"},
                              {"sha256", test::checksum("sha256sum", content)}});
    };
    record("/usr/bin/sleep");
    ChildProcess old(tool, {"infinity"});
    const auto oldCode = running(old);
    ASSERT_TRUE(oldCode);
    EXPECT_EQ(signing().checkValidity(*oldCode, Flags::none, team("TOOLTEAM01")), Status::ok);

    test::replaceFile("/usr/bin/tail", tool);
    record("/usr/bin/tail");
    EXPECT_EQ(signing().checkValidity(*oldCode, Flags::none, team("TOOLTEAM01")), Status::invalidSignature);
    ChildProcess fresh(tool, {"-f", "/dev/null"});
    const auto freshCode = running(fresh);
    ASSERT_TRUE(freshCode);
    EXPECT_EQ(signing().checkValidity(*freshCode, Flags::none, team("TOOLTEAM01")), Status::ok);

    fs::remove(tool);
    EXPECT_EQ(signing().staticCode(*freshCode), (CodeSigning::StaticCode{tool.string()}));
    EXPECT_EQ(signing().checkValidity(*freshCode, Flags::none, team("TOOLTEAM01")), Status::ok);
    EXPECT_EQ(signing().checkValidity(*oldCode, Flags::none, team("TOOLTEAM01")), Status::invalidSignature);
}

// Whether the process behind `exe` comes to run the program at `path` (as it sees the path);
// false once it ended without.
bool waitUntilRunning(const fs::path& exe, const fs::path& path) {
    for (int i = 0; i < 5000; ++i) {
        std::error_code error;
        if (fs::read_symlink(exe, error) == path) return true;
        if (error && !fs::exists(exe.parent_path())) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// An ordinary user may mount a file of its own over a signed program's path in a namespace of its
// own and run it: the process then shows the signed path. The filter sees another file at that
// path and refuses the process without hashing a byte of what it runs.
TEST_F(LinuxCodeSigningTests, AFileMountedOverASignedPathIsRefusedUnhashed) {
    if (::geteuid() != 0) GTEST_SKIP() << "runs the mounting program as user 65534, which needs root";
    fs::permissions(work, fs::perms(0755));
    const fs::path tool = work / "tool";
    const fs::path large = work / "large";
    fs::copy_file("/usr/bin/sleep", tool);
    fs::copy_file("/usr/bin/sleep", large);
    std::filesystem::resize_file(large, fs::file_size(large) + (32u << 20));  // still runs
    fs::permissions(large, fs::perms(0755));
    test::writeRecord(trust.path(), "tool",
                      {{"path", tool.string()},
                       {"identifier", "com.example.tool"},
                       {"teamIdentifier", "TOOLTEAM01"},
                       {"sha256", test::checksum("sha256sum", tool)}});
    const std::string script = "mount --bind " + large.string() + " " + tool.string() + " && exec " +
                               tool.string() + " infinity";
    ChildProcess mounted("/usr/bin/setpriv", {"--reuid", "65534", "--regid", "65534", "--clear-groups",
                                              "unshare", "-Urm", "sh", "-c", script});
    const fs::path exe = "/proc/" + std::to_string(mounted.id()) + "/exe";
    if (!waitUntilRunning(exe, tool)) GTEST_SKIP() << "this machine does not let user 65534 mount in a user namespace of its own";
    struct stat image {};
    ASSERT_EQ(::stat(exe.c_str(), &image), 0);
    ASSERT_EQ(image.st_size, static_cast<off_t>(fs::file_size(large)));  // it runs the large file

    const auto code = running(mounted);
    ASSERT_TRUE(code);
    const uint64_t hashed = signing().digests().computations();
    EXPECT_EQ(signing().checkValidity(*code, Flags::none, team("TOOLTEAM01")), Status::invalidSignature);
    EXPECT_EQ(signing().digests().computations(), hashed);

    // Nor where the filter sees no file at all: a file of the user's own, on a file system it
    // mounted in its namespace, at a path that a record names.
    const fs::path folder = work / "mounted";
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms(0755));
    const fs::path ghost = folder / "ghost";
    test::writeRecord(trust.path(), "ghost",
                      {{"path", ghost.string()},
                       {"identifier", "com.example.ghost"},
                       {"teamIdentifier", "TOOLTEAM01"},
                       {"sha256", test::checksum("sha256sum", large)}});
    ChildProcess unseen("/usr/bin/setpriv",
                        {"--reuid", "65534", "--regid", "65534", "--clear-groups", "unshare", "-Urm", "sh", "-c",
                         "mount -t tmpfs none " + folder.string() + " && cp " + large.string() + " " +
                             ghost.string() + " && exec " + ghost.string() + " infinity"});
    const fs::path unseenExe = "/proc/" + std::to_string(unseen.id()) + "/exe";
    ASSERT_TRUE(waitUntilRunning(unseenExe, ghost));
    const auto unseenCode = running(unseen);
    ASSERT_TRUE(unseenCode);
    EXPECT_EQ(signing().checkValidity(*unseenCode, Flags::none, team("TOOLTEAM01")), Status::invalidSignature);
    EXPECT_EQ(signing().digests().computations(), hashed);

    // The signed program itself, run from the same path, is checked as before.
    ChildProcess genuine(tool, {"infinity"});
    const auto genuineCode = running(genuine);
    ASSERT_TRUE(genuineCode);
    EXPECT_EQ(signing().checkValidity(*genuineCode, Flags::none, team("TOOLTEAM01")), Status::ok);
}

TEST_F(LinuxCodeSigningTests, AProcessThatIsGoneOrWhoseIdWasReusedHasNoRunningCode) {
    ChildProcess child("/usr/bin/sleep", {"infinity"});
    auto token = LinuxProcessInfo().auditToken(child.id());
    ASSERT_TRUE(token);
    const auto code = signing().guestCode(*token);
    ASSERT_TRUE(code);

    auto reused = *token;
    reused[28] ^= 0x01;  // another start time under the same process id
    EXPECT_FALSE(signing().guestCode(reused));
    EXPECT_FALSE(signing().guestCode(std::span(*token).first(31)));

    child.stop();
    EXPECT_FALSE(signing().guestCode(*token));
    EXPECT_FALSE(signing().staticCode(*code));
    EXPECT_EQ(signing().checkValidity(*code, Flags::none, platform), Status::noSuchCode);
}

// The shipped resolver record, on a machine whose resolver comes from a Debian package (here a
// database written for a copy of a real program): the record names the daemon as the system's
// resolver, the package's checksum vouches for it, and a package update is followed.
TEST_F(LinuxCodeSigningTests, ThePackagedResolverRunsAsTheSystemResolverAcrossUpdates) {
    fs::create_directories(work / "usr/lib/systemd");
    fs::create_directory_symlink("usr/lib", work / "lib");
    const fs::path daemon = work / "usr/lib/systemd/systemd-resolved";
    fs::copy_file("/usr/bin/sleep", daemon);
    database.add("systemd-resolved", "252.30-1~deb12u2",
                 {{work / "lib/systemd/systemd-resolved", test::checksum("md5sum", daemon)}});

    std::ifstream shipped(fs::path(TOVRIN_TEST_DATA_DIR) / "../../TovrinPlatform/identity/signatures.d/systemd-resolved.json");
    auto record = nlohmann::json::parse(shipped);
    ASSERT_EQ(record.at("path"), "/usr/lib/systemd/systemd-resolved");
    record["path"] = daemon.string();
    test::writeRecord(trust.path(), "systemd-resolved", record);

    LinuxCodeSigning& resolverSigning = signing();
    ChildProcess resolver(daemon, {"infinity"});
    const auto code = running(resolver);
    ASSERT_TRUE(code);
    const auto information =
        resolverSigning.signingInformation(*resolverSigning.staticCode(*code), Flags::signingInformation);
    EXPECT_EQ(information->identifier, "com.apple.mDNSResponder");
    EXPECT_EQ(resolverSigning.checkValidity(*code, Flags::none, platform), Status::ok);

    // The package is updated: the new program replaces the old, and dpkg records its checksum.
    test::replaceFile("/usr/bin/tail", daemon);
    database.add("systemd-resolved", "252.31-1~deb12u1",
                 {{work / "lib/systemd/systemd-resolved", test::checksum("md5sum", daemon)}});
    // Until the index caught up, the old image still matches the checksum the package had.
    ASSERT_TRUE(packages().refresh());
    EXPECT_EQ(resolverSigning.checkValidity(*code, Flags::none, platform), Status::invalidSignature);
    ChildProcess restarted(daemon, {"-f", "/dev/null"});
    const auto restartedCode = running(restarted);
    ASSERT_TRUE(restartedCode);
    EXPECT_EQ(resolverSigning.checkValidity(*restartedCode, Flags::none, platform), Status::ok);

    // Without its package nothing vouches for the daemon's content.
    database.remove("systemd-resolved");
    ASSERT_TRUE(packages().refresh());
    EXPECT_EQ(resolverSigning.checkValidity(*restartedCode, Flags::none, platform), Status::invalidSignature);
}

}  // namespace
}  // namespace tovrin
