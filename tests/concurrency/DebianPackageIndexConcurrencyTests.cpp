#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "TovrinPlatform/identity/DebianPackageIndex.h"
#include "TovrinPlatform/log/Logger.h"
#include "TovrinPlatform/testing/CapturingLogSink.h"
#include "TovrinPlatform/testing/TemporaryFolder.h"
#include "tests/support/DpkgDatabase.h"

namespace tovrin {
namespace {

namespace fs = std::filesystem;

// Lookups on several threads while packages are installed and the index rebuilds in the background:
// an installed package's file is found with its own version, and never with another's.
TEST(DebianPackageIndexConcurrency, LookupsDuringRebuildsSeeWholeIndexes) {
    TemporaryFolder folder;
    const fs::path root = fs::canonical(folder.path());
    test::DpkgDatabase database(root / "dpkg");
    CapturingLogSink sink;
    Logger log("Tovrin.filter", "lifecycle", sink);
    constexpr int packages = 12;
    auto pathOf = [&](int i) { return (root / ("bin/tool" + std::to_string(i))).string(); };
    database.add("package0", "1.0", {{pathOf(0), std::string(32, 'a')}});

    DebianPackageIndex index(database.folder().string(), log);
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!done.load()) {
                for (int i = 0; i < packages; ++i) {
                    const auto file = index.file(pathOf(i));
                    if (file && (file->package != "package" + std::to_string(i) || file->version != "1.0")) ++wrong;
                    if (i == 0 && !file) ++wrong;  // present from the first build on
                }
            }
        });
    }
    for (int i = 1; i < packages; ++i) {
        database.add("package" + std::to_string(i), "1.0", {{pathOf(i), std::string(32, 'b')}});
        index.refresh();
        if (!index.file(pathOf(i))) ++wrong;  // found once a build after the change finished
    }
    done = true;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(wrong.load(), 0);
}

// The index may go away while it still builds: its thread stops without finishing.
TEST(DebianPackageIndexConcurrency, DestroyedWhileBuilding) {
    CapturingLogSink sink;
    Logger log("Tovrin.filter", "lifecycle", sink);
    for (int i = 0; i < 3; ++i) DebianPackageIndex index(DebianPackageIndex::defaultDatabase, log);
}

}  // namespace
}  // namespace tovrin
