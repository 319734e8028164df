#pragma once

#include <filesystem>

namespace tovrin {

// A fresh, empty folder of its own under the system's temporary folder, removed with everything
// in it when this value goes away; tests put real files there.
class TemporaryFolder {
  public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace tovrin
