#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "TovrinCore/values/SipHasher.h"
#include "TovrinPlatform/identity/SignatureRecord.h"
#include "TovrinPlatform/log/Logger.h"
#include "TovrinPlatform/system/FileVersion.h"

namespace tovrin {

// The folder of signature records ("*.json", one record each) that the administrator installs.
// Only files that no one but root (or the account the filter runs as) can change are trusted: a
// record another user could write would let that user name any program as any app. The folder is
// read again whenever it or one of its files changed since the last read.
class TrustStore {
  public:
    static constexpr const char* defaultFolder = "/etc/tovrin/signatures.d";
    static constexpr size_t maximumRecordSize = 1 << 20;

    // Files skipped on a read are logged at error level to `log`, once per read.
    TrustStore(std::string folder, const Logger& log);

    // The record for a path with its links resolved.
    std::optional<SignatureRecord> record(std::string_view canonicalPath);

  private:
    struct FileStamp {
        std::string name;
        FileVersion version;
        friend bool operator==(const FileStamp&, const FileStamp&) = default;
    };

    std::vector<FileStamp> stamp() const;
    void reloadIfChanged();
    void load(std::vector<FileStamp> stamp);
    void skip(const std::string& name, const std::string& reason) const;

    const std::string folder_;
    const Logger& log_;
    std::mutex lock_;
    std::optional<std::vector<FileStamp>> loaded_;                       // guarded by lock_
    absl::flat_hash_map<std::string, SignatureRecord, KeyedHash, std::equal_to<>> records_;         // by canonical path; guarded
};

}  // namespace tovrin
