/*
 * Keeps the administrator's signature records in memory, keyed by canonical path, and rereads them
 * only when a snapshot of the folder changes. Each lookup takes the lock and builds a stamp: the
 * folder's own version plus each visible .json file's name and version, sorted. It compares that
 * with the stamp of the last load, and any difference clears the records and reloads every file.
 * Ownership and mode are checked on the opened folder and on each opened file before its text is
 * parsed.
 */
#include "TovrinPlatform/identity/TrustStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "TovrinCore/values/DecodingError.h"
#include "TovrinPlatform/system/CanonicalPath.h"
#include "TovrinPlatform/system/FileDescriptor.h"

namespace tovrin {

namespace {

struct CloseFolder {
    void operator()(DIR* folder) const { ::closedir(folder); }
};

// Owned by root or by this process's account, and writable by its owner alone.
std::optional<std::string> untrustedBecause(const struct stat& status) {
    // With the filter running as root, a file of uid 1000 is refused; group or other write bits
    // refuse even a file root owns.
    if (status.st_uid != 0 && status.st_uid != ::geteuid())
        return "owned by user " + std::to_string(status.st_uid);
    if (status.st_mode & (S_IWGRP | S_IWOTH)) return std::string("writable by other users");
    return std::nullopt;
}

}  // namespace

TrustStore::TrustStore(std::string folder, const Logger& log) : folder_(std::move(folder)), log_(log) {}

void TrustStore::skip(const std::string& name, const std::string& reason) const {
    log_.error("signature record %{public}s skipped: %{public}s", name, reason);
}

std::vector<TrustStore::FileStamp> TrustStore::stamp() const {
    std::vector<FileStamp> stamp;
    FileDescriptor folder(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return stamp;
    struct stat status {};
    // The folder itself under the empty name: a change of its owner or mode counts too.
    if (::fstat(folder.get(), &status) == 0)
        stamp.push_back({"", FileVersion::of(status)});
    // fdopendir owns the descriptor it gets and closedir closes it, so a duplicate keeps `folder`
    // open for fstatat below.
    const int copy = ::dup(folder.get());  // the listing takes over (and closes) a copy
    std::unique_ptr<DIR, CloseFolder> listing(copy >= 0 ? ::fdopendir(copy) : nullptr);
    if (!listing) {
        if (copy >= 0) ::close(copy);
        return stamp;
    }
    while (dirent* entry = ::readdir(listing.get())) {
        const std::string_view name = entry->d_name;
        if (name.starts_with('.') || !name.ends_with(".json")) continue;
        // Flags 0 follow links, so a linked record's stamp changes when its target changes.
        if (::fstatat(folder.get(), entry->d_name, &status, 0) != 0) continue;
        stamp.push_back({std::string(name), FileVersion::of(status)});
    }
    // readdir gives no set order; sorting makes two stamps of the same files compare equal.
    std::sort(stamp.begin(), stamp.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return stamp;
}

void TrustStore::reloadIfChanged() {
    auto current = stamp();
    if (loaded_ && *loaded_ == current) return;
    load(std::move(current));
}

void TrustStore::load(std::vector<FileStamp> stamp) {
    // The records are cleared and the stamp kept before any check, so a missing or untrusted
    // folder leaves no records and is not logged again until its stamp changes.
    records_.clear();
    loaded_ = std::move(stamp);
    FileDescriptor folder(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return;
    struct stat status {};
    if (::fstat(folder.get(), &status) != 0) return;
    if (auto reason = untrustedBecause(status)) {
        log_.error("trust store %{public}s ignored: %{public}s", folder_, *reason);
        return;
    }
    for (const auto& file : *loaded_) {
        // The empty name is the folder's own stamp entry, not a file.
        if (file.name.empty()) continue;
        auto skip = [&](const std::string& reason) { this->skip(folder_ + "/" + file.name, reason); };
        FileDescriptor record(::openat(folder.get(), file.name.c_str(), O_RDONLY | O_CLOEXEC));
        if (!record || ::fstat(record.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
            skip("not a readable file");
            continue;
        }
        if (auto reason = untrustedBecause(status)) {
            skip(*reason);
            continue;
        }
        auto text = record.readAll(maximumRecordSize);
        if (!text) {
            skip("unreadable or larger than " + std::to_string(maximumRecordSize) + " bytes");
            continue;
        }
        try {
            auto parsed = SignatureRecord::fromJSON(nlohmann::json::parse(*text));
            std::string path = CanonicalPath::of(parsed.path);
            // Files go in name order, so when two records canonicalise to one path, the file whose
            // name sorts first wins.
            if (!records_.try_emplace(std::move(path), std::move(parsed)).second) skip("names a path already recorded");
        } catch (const nlohmann::json::exception& error) {
            skip(error.what());
        } catch (const DecodingError& error) {
            skip(error.description());
        }
    }
}

std::optional<SignatureRecord> TrustStore::record(std::string_view canonicalPath) {
    std::lock_guard guard(lock_);
    reloadIfChanged();
    auto found = records_.find(canonicalPath);
    if (found == records_.end()) return std::nullopt;
    // The record is returned by value, so a later reload cannot change what the caller holds.
    return found->second;
}

}  // namespace tovrin
