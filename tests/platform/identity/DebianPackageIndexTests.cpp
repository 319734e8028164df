#include <gtest/gtest.h>

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "TovrinPlatform/identity/DebianPackageIndex.h"
#include "TovrinPlatform/log/Logger.h"
#include "TovrinPlatform/system/FileDescriptor.h"
#include "TovrinPlatform/testing/CapturingLogSink.h"
#include "TovrinPlatform/testing/TemporaryFolder.h"
#include "tests/support/DpkgDatabase.h"

namespace tovrin {
namespace {

namespace fs = std::filesystem;
using test::DpkgDatabase;

std::string hex(char digit) {
    return std::string(32, digit);
}

FileDigest md5(char digit) {
    return *FileDigest::fromHex(FileDigest::Algorithm::md5, hex(digit));
}

// A machine with a merged /usr (bin -> usr/bin) under a temporary root, and a dpkg database for it.
class DebianPackageIndexTests : public ::testing::Test {
  protected:
    DebianPackageIndexTests() : root(fs::canonical(folder.path())), database(root / "var/lib/dpkg") {
        fs::create_directories(root / "usr/bin");
        fs::create_directory_symlink("usr/bin", root / "bin");
    }

    // Packages that own, share, divert and leave behind files.
    void installPackages() {
        database.add("alpha", "1.0-1",
                     {{root / "bin/alpha-tool", hex('a')},
                      {root / "usr/bin/shared", hex('b'), false},  // taken over by gamma since
                      {root / "bin/moved", hex('c')}});
        database.add("gamma:amd64", "3:4.5-6", {{root / "usr/bin/shared", hex('d')}});
        database.add("delta", "7", {{root / "bin/moved", hex('e')}});
        database.add("beta", "2.0", {{root / "usr/bin/beta-tool", hex('f')}}, "deinstall ok config-files");
        database.divert(root / "bin/moved", root / "bin/moved.distrib", "delta");
    }

    // What the index answers for the files of installPackages, by the paths the kernel names.
    void expectInstalledPackages(DebianPackageIndex& index) {
        using File = DebianPackageIndex::PackageFile;
        struct Case {
            const char* path;
            std::optional<File> file;
        };
        const Case cases[] = {
            {"usr/bin/alpha-tool", File{"alpha", "1.0-1", md5('a')}},  // listed as /bin/alpha-tool
            {"usr/bin/shared", File{"gamma", "3:4.5-6", md5('d')}},
            // delta diverted alpha's file aside and put its own in its place.
            {"usr/bin/moved.distrib", File{"alpha", "1.0-1", md5('c')}},
            {"usr/bin/moved", File{"delta", "7", md5('e')}},
            {"usr/bin/beta-tool", std::nullopt},  // only configuration files are left of beta
            {"usr/bin/unknown", std::nullopt},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.path);
            const auto found = index.file((root / c.path).string());
            ASSERT_EQ(found.has_value(), c.file.has_value());
            if (!found) continue;
            EXPECT_EQ(found->package, c.file->package);
            EXPECT_EQ(found->version, c.file->version);
            EXPECT_EQ(found->md5, c.file->md5);
        }
    }

    static void waitForFirstBuild(const DebianPackageIndex& index) {
        while (index.builds() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    TemporaryFolder folder;
    fs::path root;
    DpkgDatabase database;
    CapturingLogSink sink;
    Logger log{"Tovrin.filter", "lifecycle", sink};
};

TEST_F(DebianPackageIndexTests, OwnersVersionsAndChecksumsByResolvedPath) {
    installPackages();
    DebianPackageIndex index(database.folder(), log);
    waitForFirstBuild(index);
    expectInstalledPackages(index);
    EXPECT_EQ(index.builds(), 1u);
    EXPECT_TRUE(sink.entries().empty());
}

// The first build of a large database takes seconds, longer than a flow waits for its app to be
// named; meanwhile each file is read from the database alone, with the same answers.
TEST_F(DebianPackageIndexTests, BeforeTheFirstBuildIsDoneEachFileIsFoundAlone) {
    installPackages();
    // Ended in reverse: the stall first, which lets a lookup that waits for the build end.
    std::optional<DebianPackageIndex> index;
    std::future<void> answered;
    const DpkgDatabase::Stall stall = database.stall("slow");
    index.emplace(database.folder(), log);
    answered = std::async(std::launch::async, [&] { expectInstalledPackages(*index); });
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the lookups waited for the build";
    answered.get();
    EXPECT_EQ(index->builds(), 0u);
    EXPECT_FALSE(index->refresh());  // the answers came from the database as it is: nothing to wait for
}

// The filter builds its index once its lists are in, so that the two builds do not add up at its
// start: an index made to wait builds nothing, while each lookup reads the database for its file
// alone, until it is asked to start.
TEST_F(DebianPackageIndexTests, AnIndexMadeToWaitBuildsNothingUntilStarted) {
    installPackages();
    // Ended in reverse: the stall first, which lets a build that began end. The stall goes by
    // opening its pipe for writing, which waits for a reader: the test's own, when no build is one.
    std::optional<DebianPackageIndex> index;
    std::future<void> ended;
    FileDescriptor reader;
    const DpkgDatabase::Stall stall = database.stall("slow");
    index.emplace(database.folder(), log, DebianPackageIndex::FirstBuild::whenStarted);
    expectInstalledPackages(*index);
    EXPECT_EQ(index->builds(), 0u);
    // A build that had begun would be stopped at the stalled file list, and the index could not
    // end before the stall goes.
    ended = std::async(std::launch::async, [&] { index.reset(); });
    EXPECT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "a build had begun";
    const std::filesystem::path pipe = database.folder() / "info" / "slow.list";
    reader = FileDescriptor(::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
}

TEST_F(DebianPackageIndexTests, AnIndexMadeToWaitBuildsOnceStarted) {
    installPackages();
    DebianPackageIndex index(database.folder(), log, DebianPackageIndex::FirstBuild::whenStarted);
    index.startBuilding();
    waitForFirstBuild(index);
    expectInstalledPackages(index);
    EXPECT_EQ(index.builds(), 1u);
}

TEST_F(DebianPackageIndexTests, APackageInstalledLaterIsFoundAfterARefresh) {
    database.add("alpha", "1.0-1", {{root / "usr/bin/alpha-tool", hex('a')}});
    DebianPackageIndex index(database.folder(), log);
    waitForFirstBuild(index);
    ASSERT_TRUE(index.file((root / "usr/bin/alpha-tool").string()));
    EXPECT_FALSE(index.refresh());  // nothing changed

    database.add("epsilon", "0.1", {{root / "usr/bin/epsilon", hex('9')}});
    EXPECT_TRUE(index.refresh());
    const auto found = index.file((root / "usr/bin/epsilon").string());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->package, "epsilon");
    EXPECT_GE(index.builds(), 2u);
}

TEST_F(DebianPackageIndexTests, WithoutADatabaseNothingIsPackagedAndTheReasonIsLogged) {
    DebianPackageIndex index((root / "nowhere").string(), log);
    EXPECT_FALSE(index.file("/usr/bin/env"));
    waitForFirstBuild(index);
    ASSERT_EQ(sink.messages().size(), 1u);
    EXPECT_EQ(sink.messages()[0], "no Debian package database at " + (root / "nowhere").string() +
                                      ": no file counts as platform code");
}

}  // namespace
}  // namespace tovrin
