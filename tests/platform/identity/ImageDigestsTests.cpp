/*
 * Checks ImageDigests, which hashes the file behind a raw descriptor with SHA-256 or MD5, against
 * what sha256sum and md5sum print for the same files. It also checks the cache through
 * computations(). A file left alone is hashed once, even when read through a second descriptor. A
 * file rewritten moments ago is hashed again on every request.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>

#include "TovrinPlatform/identity/ImageDigests.h"
#include "TovrinPlatform/system/FileDescriptor.h"
#include "TovrinPlatform/testing/TemporaryFolder.h"
#include "tests/support/Commands.h"

namespace tovrin {
namespace {

namespace fs = std::filesystem;
using Algorithm = FileDigest::Algorithm;

// The digest the coreutils tool prints for a file.
FileDigest digestByTool(const std::string& tool, const fs::path& path, Algorithm algorithm) {
    // The tools print the hex digest followed by the path, so only the first 2 × size characters
    // are kept: 64 for SHA-256's 32 bytes, 32 for MD5's 16. value() throws if they do not parse.
    const auto result = test::runCommand(tool + " " + test::shellQuoted(path.string()));
    return FileDigest::fromHex(algorithm, result.output.substr(0, 2 * FileDigest::size(algorithm))).value();
}

FileDescriptor openFile(const fs::path& path) {
    // O_CLOEXEC keeps the descriptor out of the commands the tests start.
    return FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

TEST(ImageDigestsTests, AgreesWithTheCoreutilsTools) {
    TemporaryFolder folder;
    std::ofstream(folder.path() / "empty");
    std::ofstream(folder.path() / "text") << "what do ya want for nothing?";
    ImageDigests digests;
    for (const fs::path& path : {fs::path("/usr/bin/env"), folder.path() / "empty", folder.path() / "text"}) {
        // One descriptor serves both algorithms, and each result must match its tool.
        const auto file = openFile(path);
        EXPECT_EQ(digests.digest(file.get(), Algorithm::sha256), digestByTool("sha256sum", path, Algorithm::sha256))
            << path;
        EXPECT_EQ(digests.digest(file.get(), Algorithm::md5), digestByTool("md5sum", path, Algorithm::md5)) << path;
    }
    const FileDescriptor folderItself = openFile(folder.path());
    // A folder opens read-only but cannot be read as content, so it gets no digest.
    EXPECT_FALSE(digests.digest(folderItself.get(), Algorithm::sha256));
}

TEST(ImageDigestsTests, ASettledFileIsHashedOnce) {
    ImageDigests digests;
    const auto file = openFile("/usr/bin/env");
    const auto first = digests.digest(file.get(), Algorithm::sha256);
    // A separately opened descriptor for the same unchanged file is answered from the cache.
    const auto second = digests.digest(openFile("/usr/bin/env").get(), Algorithm::sha256);
    EXPECT_EQ(first, second);
    EXPECT_EQ(digests.computations(), 1u);
}

// File times advance in coarse steps: content rewritten right after it was hashed can carry the same
// times, so a file changed a moment ago must be read again, never answered from the cache.
TEST(ImageDigestsTests, AFileChangedAMomentAgoIsHashedOnEveryRead) {
    TemporaryFolder folder;
    const fs::path path = folder.path() / "tool";
    std::ofstream(path) << "good content";
    ImageDigests digests;
    const auto file = openFile(path);
    const auto good = digests.digest(file.get(), Algorithm::sha256);
    // Opening for in and out does not truncate: "good" becomes "evil" in place, and the file stays
    // 12 bytes.
    std::ofstream(path, std::ios::in | std::ios::out) << "evil";  // same size, same inode
    EXPECT_NE(digests.digest(file.get(), Algorithm::sha256), good);
    EXPECT_EQ(digests.digest(file.get(), Algorithm::sha256), digestByTool("sha256sum", path, Algorithm::sha256));
    // Three requests, three hashings: the recent change bars the cache each time.
    EXPECT_EQ(digests.computations(), 3u);
}

}  // namespace
}  // namespace tovrin
