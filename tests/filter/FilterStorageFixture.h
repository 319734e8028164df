#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TovrinFilter/LogHandles.h"
#include "TovrinPlatform/system/ApplicationSupport.h"
#include "TovrinPlatform/system/LinuxFileSystem.h"
#include "TovrinPlatform/testing/CapturingLogSink.h"
#include "TovrinPlatform/testing/FailingFileSystem.h"
#include "TovrinPlatform/testing/ManualClock.h"
#include "TovrinPlatform/testing/TemporaryFolder.h"

namespace tovrin {

// A storage folder on a real temporary folder, reached through a file system that fails on
// demand, with a manual clock and captured log lines.
class FilterStorageFixture : public ::testing::Test {
  public:
    using Operation = FailingFileSystem::Operation;

    TemporaryFolder folder;
    LinuxFileSystem realFiles;
    FailingFileSystem files{realFiles};
    std::filesystem::path root = folder.path() / "support";
    ApplicationSupport support{files, root};
    ManualClock clock{700000000.0};
    CapturingLogSink sink;
    LogHandles log{sink};

    static std::string contentsOf(const std::filesystem::path& path) {
        std::ifstream file(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    }
    static void put(const std::filesystem::path& path, const std::string& bytes) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // The names in a folder, sorted; empty when it does not exist.
    static std::vector<std::string> namesIn(const std::filesystem::path& path) {
        std::vector<std::string> names;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(path, ignored)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // Every byte stored below the storage folder, to check that no secret was written anywhere.
    std::string everythingStored() const {
        std::string all;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root, ignored)) {
            if (entry.is_regular_file()) all += contentsOf(entry.path()) + "\n";
        }
        return all;
    }
    // Every message logged, one per line.
    std::string everythingLogged() const {
        std::string all;
        for (const std::string& message : sink.messages()) all += message + "\n";
        return all;
    }
};

}  // namespace tovrin
