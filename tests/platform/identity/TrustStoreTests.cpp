/*
 * Tests TrustStore, which reads JSON signature records from a folder and answers lookups by
 * program path. The fixture writes records with chosen file modes into a temporary folder and
 * captures what the store logs. The tests cover record paths resolved through symbolic links and
 * optional fields left absent. They cover which records are skipped and the reason logged for
 * each. They cover folder and owner checks, and that changes are seen on the next lookup. The last
 * test loads the shipped resolver record.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "TovrinCore/values/SystemApps.h"
#include "TovrinPlatform/identity/TrustStore.h"
#include "TovrinPlatform/log/Logger.h"
#include "TovrinPlatform/testing/CapturingLogSink.h"
#include "TovrinPlatform/testing/TemporaryFolder.h"

namespace tovrin {
namespace {

namespace fs = std::filesystem;

const std::string sha = "5a3f1e7bd2c4a09e8b61f0d3c7e2a4b95d8c6f1e3a7b9d0c2e4f6a8b1c3d5e7f";

class TrustStoreTests : public ::testing::Test {
  protected:
    // The mode is set after writing, so the result does not depend on the umask; 0644 leaves only
    // the owner able to write.
    void write(const std::string& name, const std::string& text, fs::perms mode = fs::perms(0644)) {
        const fs::path path = folder.path() / name;
        std::ofstream(path) << text;
        fs::permissions(path, mode);
    }
    // Any extra text is spliced in before the closing brace, so it must begin with a comma.
    std::string record(const std::string& path, const std::string& more = "") {
        return R"({"path": ")" + path + R"(", "identifier": "com.example.tool")" + more + "}";
    }

    TemporaryFolder folder;
    CapturingLogSink sink;
    Logger log{"Tovrin.filter", "lifecycle", sink};
    // Members are built in declaration order, so the folder and the logger exist before the store
    // that uses them.
    TrustStore store{folder.path().string(), log};
};

TEST_F(TrustStoreTests, ReadsRecordsByResolvedPath) {
    fs::create_directories(folder.path() / "usr/bin");
    // bin links to usr/bin, so the record names /bin/tool while the lookup asks for /usr/bin/tool;
    // finding it shows record paths are resolved.
    fs::create_directory_symlink("usr/bin", folder.path() / "bin");
    // Resolved as well, since the temporary folder itself may sit under a link.
    const std::string root = fs::canonical(folder.path()).string();
    write("tool.json", record(root + "/bin/tool", R"(, "teamIdentifier": "ABCDE12345", "sha256": ")" + sha +
                                                       R"(", "info": {"CFBundleShortVersionString": "1.2"})"));
    write("plain.json", record(root + "/usr/bin/plain"));

    const auto tool = store.record(root + "/usr/bin/tool");
    ASSERT_TRUE(tool);
    EXPECT_EQ(tool->identifier, "com.example.tool");
    EXPECT_EQ(tool->teamIdentifier, "ABCDE12345");
    // A record that does not mark itself as a platform binary is not one.
    EXPECT_FALSE(tool->platformBinary);
    EXPECT_EQ(tool->sha256, FileDigest::fromHex(FileDigest::Algorithm::sha256, sha));
    EXPECT_EQ(tool->info, (nlohmann::json{{"CFBundleShortVersionString", "1.2"}}));

    const auto plain = store.record(root + "/usr/bin/plain");
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->teamIdentifier);
    EXPECT_FALSE(plain->sha256);
    EXPECT_FALSE(plain->info);
    EXPECT_FALSE(store.record(root + "/usr/bin/other"));
    // Good records log nothing.
    EXPECT_TRUE(sink.messages().empty());
}

TEST_F(TrustStoreTests, SkipsRecordsThatDoNotReadOrThatOthersCouldChangeAndSaysWhy) {
    const std::string root = folder.path().string();
    // Group-writable (0664) counts as writable by others. The letter prefixes fix the order in
    // which records are read and logged.
    write("a-writable.json", record("/opt/writable"), fs::perms(0664));
    write("b-broken.json", "{\"path\": ");
    write("c-relative.json", record("opt/relative"));
    write("d-nameless.json", R"({"path": "/opt/nameless"})");
    write("e-badsum.json", record("/opt/badsum", R"(, "sha256": "abc")"));
    write("f-first.json", record("/opt/twice"));
    write("g-second.json", record("/opt/twice", R"(, "teamIdentifier": "OTHERTEAM1")"));
    // Files not ending in .json are not records and produce no message, hence six messages below.
    write("notes.txt", "not a record");

    EXPECT_FALSE(store.record("/opt/writable"));
    EXPECT_FALSE(store.record("/opt/relative"));
    const auto twice = store.record("/opt/twice");
    ASSERT_TRUE(twice);
    // The first record by file name is kept; the second logs a duplicate.
    EXPECT_FALSE(twice->teamIdentifier);  // the first by file name wins

    const auto messages = sink.messages();
    ASSERT_EQ(messages.size(), 6u);
    EXPECT_EQ(messages[0], "signature record " + root + "/a-writable.json skipped: writable by other users");
    // The parser supplies the reason for malformed JSON, so only the prefix is checked.
    EXPECT_TRUE(messages[1].starts_with("signature record " + root + "/b-broken.json skipped: ")) << messages[1];
    EXPECT_EQ(messages[2], "signature record " + root + "/c-relative.json skipped: The path \"opt/relative\" is not absolute.");
    EXPECT_EQ(messages[3], "signature record " + root + "/d-nameless.json skipped: No value associated with key \"identifier\".");
    EXPECT_EQ(messages[4], "signature record " + root + "/e-badsum.json skipped: The sha256 is not 64 hexadecimal digits.");
    EXPECT_EQ(messages[5], "signature record " + root + "/g-second.json skipped: names a path already recorded");
    // Every skipped record is logged as an error.
    for (const auto& entry : sink.entries()) EXPECT_EQ(entry.level, LogLevel::error);
}

TEST_F(TrustStoreTests, AFolderOthersCouldChangeIsNotTrustedAtAll) {
    write("tool.json", record("/opt/tool"));
    // With the folder writable by everyone (0777), even a good record inside it is refused, and
    // one message covers the whole folder.
    fs::permissions(folder.path(), fs::perms(0777));
    EXPECT_FALSE(store.record("/opt/tool"));
    EXPECT_EQ(sink.messages(), std::vector<std::string>{"trust store " + folder.path().string() +
                                                        " ignored: writable by other users"});
}

TEST_F(TrustStoreTests, ARecordOwnedByAnotherUserIsNotTrusted) {
    // Only root can hand a file to another user.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
    write("tool.json", record("/opt/tool"));
    // The message names the owner's uid.
    ASSERT_EQ(::chown((folder.path() / "tool.json").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(store.record("/opt/tool"));
    EXPECT_EQ(sink.messages(), std::vector<std::string>{"signature record " + folder.path().string() +
                                                        "/tool.json skipped: owned by user 65534"});
}

TEST_F(TrustStoreTests, ChangesToTheFolderAreReadOnTheNextLookup) {
    write("tool.json", record("/opt/tool"));
    ASSERT_TRUE(store.record("/opt/tool"));
    EXPECT_FALSE(store.record("/opt/tool")->teamIdentifier);

    // Replaced the way editors and package managers do it: a new file renamed over the old.
    write("tool.json.new", record("/opt/tool", R"(, "teamIdentifier": "ABCDE12345")"));
    // Renaming puts a new file under the old name; the next lookup must see its team identifier.
    fs::rename(folder.path() / "tool.json.new", folder.path() / "tool.json");
    EXPECT_EQ(store.record("/opt/tool")->teamIdentifier, "ABCDE12345");

    fs::remove(folder.path() / "tool.json");
    // A removed record is forgotten on the next lookup.
    EXPECT_FALSE(store.record("/opt/tool"));
}

// The record shipped for the local resolver daemon names it as the system resolver, and vouches for
// it through the checksum of its Debian package, so it survives the package's updates.
TEST_F(TrustStoreTests, TheShippedResolverRecordNamesTheSystemResolver) {
    // The record from the source tree, found relative to the test data folder.
    const fs::path shipped = fs::path(TOVRIN_TEST_DATA_DIR) / "../../TovrinPlatform/identity/signatures.d/systemd-resolved.json";
    std::ifstream in(shipped);
    // Copied into the store folder, it gets the fixture's 0644 mode like the other records.
    write("systemd-resolved.json", std::string(std::istreambuf_iterator<char>(in), {}));
    const auto resolver = store.record("/usr/lib/systemd/systemd-resolved");
    ASSERT_TRUE(resolver);
    // It must carry the identifier the core uses for the system resolver.
    EXPECT_EQ(resolver->identifier, SystemApps::resolver().identifier);
    EXPECT_TRUE(resolver->platformBinary);
    EXPECT_FALSE(resolver->sha256);
    EXPECT_FALSE(resolver->teamIdentifier);
}

}  // namespace
}  // namespace tovrin
