/*
 * Checks where the service keeps its state and how it reads its installed settings.
 * ApplicationSupport takes its root from a state-directory value, creates that folder with
 * owner-only permissions the first time it is asked for, and returns nullopt when a file is in the
 * way. BundleSettings reads a JSON object through LinuxFileSystem and returns a string only when
 * both the key and the value's type match.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "TovrinPlatform/system/ApplicationSupport.h"
#include "TovrinPlatform/system/BundleSettings.h"
#include "TovrinPlatform/system/LinuxFileSystem.h"
#include "TovrinPlatform/testing/TemporaryFolder.h"

namespace tovrin {
namespace {

namespace fs = std::filesystem;

TEST(StorageSettingsTests, TheStorageFolderIsTheServicesStateDirectory) {
    struct Case {
        const char* stateDirectory;
        const char* root;
    };
    // Only an absolute first entry is taken; null, empty and relative values fall back to
    // /var/lib/tovrin.
    const Case cases[] = {
        {nullptr, "/var/lib/tovrin"},
        {"/var/lib/tovrin-test", "/var/lib/tovrin-test"},
        {"/var/lib/one:/var/lib/two", "/var/lib/one"},  // systemd lists several, separated by ':'
        {"", "/var/lib/tovrin"},
        {"relative/dir", "/var/lib/tovrin"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ApplicationSupport::defaultRoot(c.stateDirectory), fs::path(c.root));
    }
}

TEST(StorageSettingsTests, TheStorageFolderIsCreatedPrivateWhenFirstAskedFor) {
    TemporaryFolder folder;
    LinuxFileSystem files;
    // Neither state nor tovrin exists yet, so directory() creates both levels.
    const ApplicationSupport support(files, folder.path() / "state" / "tovrin");
    ASSERT_EQ(support.directory(), folder.path() / "state" / "tovrin");
    struct stat status {};
    ASSERT_EQ(::stat((folder.path() / "state" / "tovrin").c_str(), &status), 0);
    // 0700 lets only the owning user read, write or enter the folder.
    EXPECT_EQ(status.st_mode & 0777, 0700u);

    std::ofstream(folder.path() / "file") << "x";
    // A regular file at the path, or one standing in as its parent, makes directory() return
    // nullopt.
    EXPECT_EQ(ApplicationSupport(files, folder.path() / "file").directory(), std::nullopt);
    EXPECT_EQ(ApplicationSupport(files, folder.path() / "file" / "below").directory(), std::nullopt);
}

TEST(StorageSettingsTests, TheInstalledSettingsFileHoldsTheKeysTheFilterReads) {
    LinuxFileSystem files;
    // The Info.json that ships with the filter is read from the source tree, so renaming one of
    // its keys makes this test fail.
    const auto settings = BundleSettings::load(files, fs::path(TOVRIN_TEST_DATA_DIR) / "../../TovrinFilter/Info.json");
    EXPECT_TRUE(settings.string("TovrinTeamID").has_value());
    EXPECT_TRUE(settings.string("TovrinAppBundleID").has_value());
    EXPECT_TRUE(settings.bundleIdentifier().has_value());
    // With two arguments, the first names an object and the second a key inside it.
    EXPECT_TRUE(settings.string("NetworkExtension", "NEMachServiceName").has_value());
    EXPECT_FALSE(BundleSettings::installedPath().empty());
}

TEST(StorageSettingsTests, SettingsTakeOnlyValuesOfTheRightType) {
    const BundleSettings settings(nlohmann::json::parse(
        R"({"TovrinTeamID": 42, "TovrinAppBundleID": "org.example.app", "NetworkExtension": "flat",
            "Other": {"NEMachServiceName": ["x"]}})"));
    // A number where a string is expected gives nullopt; it is not converted.
    EXPECT_EQ(settings.string("TovrinTeamID"), std::nullopt);
    EXPECT_EQ(settings.string("TovrinAppBundleID"), "org.example.app");
    // NetworkExtension is a string rather than an object, and under Other the key holds an array,
    // so neither lookup finds a string.
    EXPECT_EQ(settings.string("NetworkExtension", "NEMachServiceName"), std::nullopt);
    EXPECT_EQ(settings.string("Other", "NEMachServiceName"), std::nullopt);
    EXPECT_EQ(settings.bundleIdentifier(), std::nullopt);

    TemporaryFolder folder;
    LinuxFileSystem files;
    // A top-level array, truncated JSON and a missing file all load as settings with no values
    // rather than failing.
    std::ofstream(folder.path() / "Info.json") << "[\"not an object\"]";
    EXPECT_EQ(BundleSettings::load(files, folder.path() / "Info.json").string("TovrinTeamID"), std::nullopt);
    std::ofstream(folder.path() / "broken.json") << "{\"TovrinTeamID\": ";
    EXPECT_EQ(BundleSettings::load(files, folder.path() / "broken.json").string("TovrinTeamID"), std::nullopt);
    EXPECT_EQ(BundleSettings::load(files, folder.path() / "missing.json").string("TovrinTeamID"), std::nullopt);
}

}  // namespace
}  // namespace tovrin
