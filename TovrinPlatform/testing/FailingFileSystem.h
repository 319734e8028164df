#pragma once

#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "TovrinPlatform/system/FileSystem.h"

namespace tovrin {

// A file system for tests that passes every operation to another (normally the real one over a
// TemporaryFolder) except those it was told to fail: those return the chosen error without
// touching anything. A rule may be limited to paths whose file name is given, so that for
// example only the write of "rules.json" fails while its backup succeeds. Disk full is
// fail(Operation::write, std::errc::no_space_on_device); a read-only folder fails
// createTemporary, rename and remove with std::errc::read_only_file_system.
class FailingFileSystem final : public FileSystem {
  public:
    enum class Operation {
        createFolder,
        readFile,
        listFolder,
        modificationDate,
        remove,
        rename,
        renameWithoutReplacing,
        createTemporary,
        write,
        syncAndClose,
        syncFolder,
    };

    explicit FailingFileSystem(FileSystem& inner) : inner_(inner) {}

    // From now on the operation fails with `error`, for every path or only for paths whose file
    // name is `fileName` (for a temporary file: whose target is; for a rename: either end).
    void fail(Operation operation, std::errc error, std::string fileName = {});
    // A read-only folder: nothing can be created, renamed or removed in it.
    void makeReadOnly();
    void heal();
    // How many operations failed on purpose so far.
    int failures() const;

    std::error_code createFolder(const Path& path) override;
    std::error_code readFile(const Path& path, std::string& contents) override;
    std::error_code readLargeFile(const Path& path, FileBuffer& contents) override;
    bool exists(const Path& path) override { return inner_.exists(path); }
    std::error_code listFolder(const Path& folder, std::vector<std::string>& names) override;
    std::error_code modificationDate(const Path& path, Date& date) override;
    std::error_code remove(const Path& path) override;
    std::error_code rename(const Path& from, const Path& to) override;
    std::error_code renameWithoutReplacing(const Path& from, const Path& to) override;
    std::error_code createTemporary(const Path& folder, std::string_view stem, OpenFile& file) override;
    std::error_code write(OpenFile& file, std::string_view bytes) override;
    std::error_code syncAndClose(OpenFile& file) override;
    std::error_code syncFolder(const Path& folder) override;

  private:
    struct Rule {
        Operation operation;
        std::errc error;
        std::string fileName;
    };
    // The error for the operation on any of the given names, or none.
    std::error_code injected(Operation operation, std::initializer_list<std::string> names);
    // The file name a temporary file stands for: ".rules.json.AbC123.tmp" stands for "rules.json".
    static std::string targetName(const Path& temporary);

    FileSystem& inner_;
    mutable std::mutex mutex_;
    std::vector<Rule> rules_;
    int failures_ = 0;
};

}  // namespace tovrin
