/*
 * Checks DebianPackageIndex against a dpkg database that the DpkgDatabase helper writes under a
 * temporary root. The root has a merged /usr, so files recorded under bin/ must be found when
 * looked up under usr/bin/. The fixture shares one log sink with each index, so the tests can
 * assert what was logged. Lookups cover file ownership, versions, MD5 digests, diversions, removed
 * packages, refreshing after a change and a missing database.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "TovrinPlatform/DebianPackageIndex.h"
#include "TovrinPlatform/Logger.h"
#include "TovrinPlatform/testing/CapturingLogSink.h"
#include "TovrinPlatform/testing/TemporaryFolder.h"
#include "tests/support/DpkgDatabase.h"

namespace tovrin {
namespace {

namespace fs = std::filesystem;
using test::DpkgDatabase;

// Thirty-two copies of one hex digit, the length of an MD5 digest in hexadecimal.
std::string hex(char digit) {
    return std::string(32, digit);
}

FileDigest md5(char digit) {
    // Dereferenced without a check, since 32 hex digits always form a valid MD5 value here.
    return *FileDigest::fromHex(FileDigest::Algorithm::md5, hex(digit));
}

// A machine with a merged /usr (bin -> usr/bin) under a temporary root, and a dpkg database for it.
class DebianPackageIndexTests : public ::testing::Test {
  protected:
    // Members are built in declaration order, so folder exists before root reads its path. The
    // root is canonical so that it contains no links of its own.
    DebianPackageIndexTests() : root(fs::canonical(folder.path())), database(root / "var/lib/dpkg") {
        fs::create_directories(root / "usr/bin");
        // A relative link, so that bin resolves to usr/bin inside the temporary root.
        fs::create_directory_symlink("usr/bin", root / "bin");
    }

    TemporaryFolder folder;
    fs::path root;
    DpkgDatabase database;
    CapturingLogSink sink;
    // Declared after sink because it writes to it.
    Logger log{"Tovrin.filter", "lifecycle", sink};
};

TEST_F(DebianPackageIndexTests, OwnersVersionsAndChecksumsByResolvedPath) {
    database.add("alpha", "1.0-1",
                 {{root / "bin/alpha-tool", hex('a')},
                  {root / "usr/bin/shared", hex('b'), false},  // taken over by gamma since
                  {root / "bin/moved", hex('c')}});
    // The architecture suffix is not part of the reported package name, which is "gamma".
    database.add("gamma:amd64", "3:4.5-6", {{root / "usr/bin/shared", hex('d')}});
    database.add("delta", "7", {{root / "bin/moved", hex('e')}});
    database.add("beta", "2.0", {{root / "usr/bin/beta-tool", hex('f')}}, "deinstall ok config-files");
    // delta diverts bin/moved to bin/moved.distrib.
    database.divert(root / "bin/moved", root / "bin/moved.distrib", "delta");

    DebianPackageIndex index(database.folder(), log);
    using File = DebianPackageIndex::PackageFile;
    auto file = [&](const char* path) { return index.file((root / path).string()); };
    auto same = [](const std::optional<File>& a, const File& b) {
        return a && a->package == b.package && a->version == b.version && a->md5 == b.md5;
    };
    // Recorded under bin/ and found under usr/bin/.
    EXPECT_TRUE(same(file("usr/bin/alpha-tool"), {"alpha", "1.0-1", md5('a')}));
    EXPECT_TRUE(same(file("usr/bin/shared"), {"gamma", "3:4.5-6", md5('d')}));
    // delta diverted alpha's file aside and put its own in its place.
    EXPECT_TRUE(same(file("usr/bin/moved.distrib"), {"alpha", "1.0-1", md5('c')}));
    EXPECT_TRUE(same(file("usr/bin/moved"), {"delta", "7", md5('e')}));
    // Only configuration files are left of beta.
    EXPECT_FALSE(file("usr/bin/beta-tool"));
    EXPECT_FALSE(file("usr/bin/unknown"));
    // All lookups share one build of the index.
    EXPECT_EQ(index.builds(), 1u);
    // Nothing is logged when the database is read without trouble.
    EXPECT_TRUE(sink.entries().empty());
}

TEST_F(DebianPackageIndexTests, APackageInstalledLaterIsFoundAfterARefresh) {
    database.add("alpha", "1.0-1", {{root / "usr/bin/alpha-tool", hex('a')}});
    DebianPackageIndex index(database.folder(), log);
    ASSERT_TRUE(index.file((root / "usr/bin/alpha-tool").string()));
    // refresh reports false while the database is unchanged, and true once a package has been
    // added.
    EXPECT_FALSE(index.refresh());  // nothing changed

    database.add("epsilon", "0.1", {{root / "usr/bin/epsilon", hex('9')}});
    EXPECT_TRUE(index.refresh());
    const auto found = index.file((root / "usr/bin/epsilon").string());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->package, "epsilon");
    EXPECT_GE(index.builds(), 2u);
}

TEST_F(DebianPackageIndexTests, WithoutADatabaseNothingIsPackagedAndTheReasonIsLogged) {
    // A missing database yields no owner for any file and exactly one message naming the folder.
    DebianPackageIndex index((root / "nowhere").string(), log);
    EXPECT_FALSE(index.file("/usr/bin/env"));
    ASSERT_EQ(sink.messages().size(), 1u);
    EXPECT_EQ(sink.messages()[0], "no Debian package database at " + (root / "nowhere").string() +
                                      ": no file counts as platform code");
}

}  // namespace
}  // namespace tovrin
