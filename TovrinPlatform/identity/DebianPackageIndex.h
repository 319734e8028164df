#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "TovrinPlatform/identity/FileDigest.h"
#include "TovrinPlatform/log/Logger.h"
#include "TovrinPlatform/system/FileVersion.h"

namespace tovrin {

// Which installed Debian package owns which file, with the checksum dpkg recorded for it: read
// from dpkg's file lists ("info/<package>.list"), checksum lists ("info/<package>.md5sums"),
// package states ("status") and diversions. The index is built on a thread of its own, once at
// start (or when asked to start) and again after dpkg's database changed, and is keyed by paths
// with their links resolved.
// A file counts for a package only while that package's file list still names it, so a file
// taken over by another package belongs to the newcomer alone.
class DebianPackageIndex {
  public:
    static constexpr const char* defaultDatabase = "/var/lib/dpkg";

    struct PackageFile {
        std::string package;  // without an architecture qualifier
        std::string version;
        FileDigest md5;
    };

    // When the first build starts: at once, or when startBuilding() asks for it. Until it is done
    // each lookup reads the database for its path alone, so a process can look up a few files
    // before it pays for the whole index (its time and its memory) at a moment of its choosing.
    enum class FirstBuild { atOnce, whenStarted };

    // Builds in the background. A database without a readable "status" file (no Debian system) is
    // logged at error level to `log` when the index is built, and the index is then empty.
    DebianPackageIndex(std::string database, const Logger& log, FirstBuild first = FirstBuild::atOnce);
    ~DebianPackageIndex();
    DebianPackageIndex(const DebianPackageIndex&) = delete;
    DebianPackageIndex& operator=(const DebianPackageIndex&) = delete;

    // The package file at a path with its links resolved. Before the first build is done it reads
    // the database for that path alone, so a caller never waits for the whole index; when the
    // database changed since the index was built it starts a new build and answers from the index
    // at hand meanwhile.
    std::optional<PackageFile> file(std::string_view canonicalPath);

    // When the database changed since the index at hand was built, waits for a build that started
    // after this call, and yields true; otherwise (or with no index built yet) false at once. For
    // a caller whose file is missing or does not match, which may be a package installed a moment
    // ago.
    bool refresh();

    // Starts the first build of an index made to wait for it; nothing once a build was asked for.
    void startBuilding();

    // Builds finished so far.
    uint64_t builds() const;

    struct Table;

  private:
    // dpkg renames a new "status" into place, new file lists into info/, and journals state
    // changes in updates/.
    struct Stamp {
        std::optional<FileVersion> status, lists, journal;
        friend bool operator==(const Stamp&, const Stamp&) = default;
    };

    // None when the index is destroyed while it builds.
    std::shared_ptr<const Table> build(const Stamp& stamp) const;

    Stamp stamp() const;
    // The package file at a path, read from the database without an index.
    std::optional<PackageFile> lookUp(std::string_view canonicalPath) const;

    // The index at hand; none before the first build is done.
    std::shared_ptr<const Table> built() const;
    void requestBuild();
    void run();

    const std::string database_;
    const Logger& log_;
    std::shared_ptr<const Table> table_;  // guarded by lock_
    mutable std::mutex lock_;
    std::condition_variable changed_;
    bool buildRequested_;         // guarded by lock_
    std::atomic<bool> stopping_ = false;  // set under lock_; a build reads it without
    uint64_t started_ = 0;        // guarded by lock_
    uint64_t finished_ = 0;       // guarded by lock_
    std::thread builder_;
};

}  // namespace tovrin
