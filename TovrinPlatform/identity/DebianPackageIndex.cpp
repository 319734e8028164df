#include "TovrinPlatform/identity/DebianPackageIndex.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>
#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "TovrinPlatform/system/CanonicalPath.h"
#include "TovrinPlatform/system/FileDescriptor.h"

namespace tovrin {

namespace {

// The tables here are keyed by dpkg's own files, which only root writes, so the fast unkeyed hash
// serves; it takes a std::string_view, so std::string keys can be searched with views.
struct PathHash {
    using is_transparent = void;
    size_t operator()(std::string_view path) const noexcept { return absl::Hash<std::string_view>{}(path); }
};
template <class Value>
using PathMap = absl::flat_hash_map<std::string_view, Value, PathHash, std::equal_to<>>;
template <class Value>
using TextMap = absl::flat_hash_map<std::string, Value, PathHash, std::equal_to<>>;

}  // namespace

struct DebianPackageIndex::Table {
    struct Package {
        std::string name;
        std::string version;
    };
    struct Entry {
        uint32_t package;
        std::array<uint8_t, 16> md5;
    };

    Stamp stamp;
    std::vector<Package> packages;
    PathMap<Entry> files;  // keys point into `blocks`

    // Copies a path into the large blocks that keys point into: one allocation per many paths.
    std::string_view keep(std::string_view path) {
        constexpr size_t blockSize = 1 << 18;
        if (blocks_.empty() || blocks_.back().size - blocks_.back().used < path.size()) {
            const size_t size = std::max(blockSize, path.size());
            blocks_.push_back({std::make_unique<char[]>(size), size, 0});
        }
        Block& block = blocks_.back();
        char* at = block.data.get() + block.used;
        std::memcpy(at, path.data(), path.size());
        block.used += path.size();
        return {at, path.size()};
    }

  private:
    struct Block {
        std::unique_ptr<char[]> data;
        size_t size;
        size_t used;
    };
    std::vector<Block> blocks_;
};

namespace {

struct CloseFolder {
    void operator()(DIR* folder) const { ::closedir(folder); }
};

std::optional<std::string> readFile(const std::string& path) {
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return std::nullopt;
    return file.readAll();
}

// Calls each(line) for every line of text, without its line break.
template <class Each>
void forEachLine(std::string_view text, Each&& each) {
    while (!text.empty()) {
        const size_t end = text.find('\n');
        each(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

std::string_view withoutLeadingSlash(std::string_view path) {
    while (path.starts_with('/')) path.remove_prefix(1);
    return path;
}

// The versions of the packages whose files are on disk, by "name" and by "name:architecture"
// (the names dpkg gives the info files of packages installed for several architectures).
using Versions = TextMap<std::string>;

Versions installedVersions(std::string_view status) {
    Versions versions;
    std::string_view package, architecture, version, state;
    auto finish = [&] {
        // The last word of "Status:" is the state; these two leave no files of the package behind.
        const std::string_view last = state.substr(state.rfind(' ') + 1);
        if (!package.empty() && !version.empty() && !state.empty() && last != "not-installed" &&
            last != "config-files") {
            versions.insert_or_assign(std::string(package), std::string(version));
            if (!architecture.empty())
                versions.insert_or_assign(std::string(package) + ":" + std::string(architecture), std::string(version));
        }
        package = architecture = version = state = {};
    };
    auto value = [](std::string_view line, std::string_view field) -> std::optional<std::string_view> {
        if (!line.starts_with(field) || line.size() <= field.size() || line[field.size()] != ':') return std::nullopt;
        std::string_view rest = line.substr(field.size() + 1);
        while (rest.starts_with(' ') || rest.starts_with('\t')) rest.remove_prefix(1);
        while (rest.ends_with(' ') || rest.ends_with('\t') || rest.ends_with('\r')) rest.remove_suffix(1);
        return rest;
    };
    forEachLine(status, [&](std::string_view line) {
        if (line.empty()) return finish();
        if (auto v = value(line, "Package")) package = *v;
        else if (auto a = value(line, "Architecture")) architecture = *a;
        else if (auto r = value(line, "Version")) version = *r;
        else if (auto s = value(line, "Status")) state = *s;
    });
    finish();
    return versions;
}

struct Diversion {
    std::string divertedTo;
    std::string byPackage;  // ":" for a local diversion
};

// "diversions" holds three lines per diversion: the path, where it was moved, and by whom.
using Diversions = TextMap<Diversion>;

Diversions diversions(std::string_view text) {
    Diversions found;
    std::vector<std::string_view> lines;
    forEachLine(text, [&](std::string_view line) { lines.push_back(line); });
    for (size_t i = 0; i + 2 < lines.size(); i += 3)
        found.insert_or_assign(std::string(withoutLeadingSlash(lines[i])),
                               Diversion{std::string(lines[i + 1]), std::string(lines[i + 2])});
    return found;
}

std::vector<std::string> infoFileStems(const std::string& folder, std::string_view suffix) {
    std::vector<std::string> stems;
    std::unique_ptr<DIR, CloseFolder> listing(::opendir(folder.c_str()));
    if (!listing) return stems;
    while (dirent* entry = ::readdir(listing.get())) {
        const std::string_view name = entry->d_name;
        if (name.size() > suffix.size() && name.ends_with(suffix))
            stems.emplace_back(name.substr(0, name.size() - suffix.size()));
    }
    std::sort(stems.begin(), stems.end());
    return stems;
}

// What both readings of the database share: the installed packages' versions and the diversions.
struct Installed {
    Versions versions;
    Diversions diverted;
};

std::optional<Installed> readInstalled(const std::string& database) {
    auto status = readFile(database + "/status");
    if (!status) return std::nullopt;
    return Installed{installedVersions(*status), diversions(readFile(database + "/diversions").value_or(""))};
}

// A line of a checksum list: 32 hexadecimal digits, two spaces, the path (relative, as both lists
// can be matched on).
struct ChecksumLine {
    std::string_view path;
    std::array<uint8_t, 16> md5;
};

std::optional<ChecksumLine> checksumLine(std::string_view line) {
    if (line.size() < 35) return std::nullopt;
    auto md5 = FileDigest::fromHex(FileDigest::Algorithm::md5, line.substr(0, 32));
    std::string_view path = line.substr(32);
    while (path.starts_with(' ')) path.remove_prefix(1);
    path = withoutLeadingSlash(path);
    if (!md5 || path.empty()) return std::nullopt;
    ChecksumLine found{path, {}};
    std::copy_n(md5->bytes.begin(), 16, found.md5.begin());
    return found;
}

// Where a package's file lies: a file diverted by another package (or by the administrator) lies
// where it was moved.
std::string location(std::string_view relative, std::string_view package, const Diversions& diverted) {
    if (auto diversion = diverted.find(relative);
        diversion != diverted.end() && diversion->second.byPackage != package)
        return diversion->second.divertedTo;
    return std::string("/").append(relative);
}

bool lists(std::string_view list, std::string_view relative) {
    bool found = false;
    forEachLine(list, [&](std::string_view line) { found = found || withoutLeadingSlash(line) == relative; });
    return found;
}

std::string_view fileName(std::string_view path) {
    return path.substr(path.rfind('/') + 1);
}

}  // namespace

std::shared_ptr<const DebianPackageIndex::Table> DebianPackageIndex::build(const Stamp& stamp) const {
    auto table = std::make_shared<Table>();
    table->stamp = stamp;
    const auto installed = readInstalled(database_);
    if (!installed) {
        log_.error("no Debian package database at %{public}s: no file counts as platform code", database_);
        return table;
    }
    const std::string info = database_ + "/info/";

    // Checksum lines by path, with their packages. The views point into the checksum files, which
    // are kept until the table is made.
    struct Candidate {
        uint32_t package;
        std::array<uint8_t, 16> md5;
        bool listed = false;
    };
    std::vector<std::string> checksumFiles;
    PathMap<absl::InlinedVector<Candidate, 1>> candidates;
    std::vector<std::string> stems;
    for (const std::string& stem : infoFileStems(info, ".md5sums")) {
        if (stopping_.load(std::memory_order_relaxed)) return nullptr;
        auto version = installed->versions.find(stem);
        if (version == installed->versions.end()) continue;  // not installed
        auto text = readFile(info + stem + ".md5sums");
        if (!text) continue;
        const auto package = static_cast<uint32_t>(table->packages.size());
        table->packages.push_back({stem.substr(0, stem.find(':')), version->second});
        stems.push_back(stem);
        checksumFiles.push_back(std::move(*text));
        forEachLine(checksumFiles.back(), [&](std::string_view line) {
            if (auto found = checksumLine(line)) candidates[found->path].push_back({package, found->md5});
        });
    }

    // Only files that their package's file list still names are its own.
    for (uint32_t package = 0; package < stems.size(); ++package) {
        if (stopping_.load(std::memory_order_relaxed)) return nullptr;
        auto list = readFile(info + stems[package] + ".list");
        if (!list) continue;
        forEachLine(*list, [&](std::string_view line) {
            auto found = candidates.find(withoutLeadingSlash(line));
            if (found == candidates.end()) return;
            for (auto& candidate : found->second) {
                if (candidate.package == package) candidate.listed = true;
            }
        });
    }

    CanonicalPath::FolderCache folders;
    table->files.reserve(candidates.size());
    for (const auto& [relative, list] : candidates) {
        for (const auto& candidate : list) {
            if (!candidate.listed) continue;
            const std::string canonical =
                folders.of(location(relative, table->packages[candidate.package].name, installed->diverted));
            if (table->files.contains(canonical)) continue;
            table->files.emplace(table->keep(canonical), Table::Entry{candidate.package, candidate.md5});
        }
    }
    return table;
}

std::optional<DebianPackageIndex::PackageFile> DebianPackageIndex::lookUp(
    std::string_view canonicalPath) const {
    const auto installed = readInstalled(database_);
    if (!installed) return std::nullopt;
    // The names the file may go by in a checksum list: its own, and that of a file diverted to it.
    std::vector<std::string> names{std::string(fileName(canonicalPath))};
    for (const auto& [relative, diversion] : installed->diverted) {
        if (CanonicalPath::of(diversion.divertedTo) == canonicalPath) names.emplace_back(fileName(relative));
    }
    const std::string info = database_ + "/info/";
    CanonicalPath::FolderCache folders;
    for (const std::string& stem : infoFileStems(info, ".md5sums")) {
        auto version = installed->versions.find(stem);
        if (version == installed->versions.end()) continue;
        auto text = readFile(info + stem + ".md5sums");
        if (!text) continue;
        std::string& sums = *text;
        if (!sums.ends_with('\n')) sums += '\n';
        const std::string package = stem.substr(0, stem.find(':'));
        std::optional<std::string> list;
        // Only lines ending in one of the names are read: a search of the text, not of every line.
        for (const std::string& name : names) {
            const std::string ending = name + '\n';
            for (size_t at = sums.find(ending); at != std::string::npos; at = sums.find(ending, at + 1)) {
                if (at == 0 || (sums[at - 1] != '/' && sums[at - 1] != ' ')) continue;
                const size_t start = sums.rfind('\n', at) + 1;  // 0 on the first line
                const auto line =
                    checksumLine(std::string_view(sums).substr(start, at + name.size() - start));
                if (!line || folders.of(location(line->path, package, installed->diverted)) != canonicalPath)
                    continue;
                if (!list) list = readFile(info + stem + ".list").value_or("");
                if (!lists(*list, line->path)) continue;
                FileDigest md5{FileDigest::Algorithm::md5, {}};
                std::copy(line->md5.begin(), line->md5.end(), md5.bytes.begin());
                return PackageFile{package, version->second, md5};
            }
        }
    }
    return std::nullopt;
}

DebianPackageIndex::DebianPackageIndex(std::string database, const Logger& log, FirstBuild first)
    : database_(std::move(database)),
      log_(log),
      buildRequested_(first == FirstBuild::atOnce),
      builder_([this] { run(); }) {}

DebianPackageIndex::~DebianPackageIndex() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    builder_.join();
}

DebianPackageIndex::Stamp DebianPackageIndex::stamp() const {
    return {FileVersion::at((database_ + "/status").c_str()), FileVersion::at((database_ + "/info").c_str()),
            FileVersion::at((database_ + "/updates").c_str())};
}

void DebianPackageIndex::run() {
    while (true) {
        {
            std::unique_lock guard(lock_);
            changed_.wait(guard, [&] { return buildRequested_ || stopping_; });
            if (stopping_) return;
            buildRequested_ = false;
            ++started_;
        }
        // The stamp is taken before reading, so a change made during the build starts another.
        auto built = build(stamp());
        if (!built) return;
        // The build read every checksum list into many small blocks, which are freed now: their
        // pages go back to the system instead of staying resident beside the table, in this
        // thread's arena, where nothing else would use them.
        ::malloc_trim(0);
        {
            std::lock_guard guard(lock_);
            table_ = std::move(built);
            ++finished_;
        }
        changed_.notify_all();
    }
}

void DebianPackageIndex::requestBuild() {
    {
        std::lock_guard guard(lock_);
        buildRequested_ = true;
    }
    changed_.notify_all();
}

void DebianPackageIndex::startBuilding() {
    {
        std::lock_guard guard(lock_);
        if (started_ > 0) return;
        buildRequested_ = true;
    }
    changed_.notify_all();
}

std::shared_ptr<const DebianPackageIndex::Table> DebianPackageIndex::built() const {
    std::lock_guard guard(lock_);
    return table_;
}

std::optional<DebianPackageIndex::PackageFile> DebianPackageIndex::file(std::string_view canonicalPath) {
    auto table = built();
    // Until the first build is done (seconds on a large system), the one path is looked up alone.
    if (!table) return lookUp(canonicalPath);
    if (stamp() != table->stamp) requestBuild();
    auto found = table->files.find(canonicalPath);
    if (found == table->files.end()) return std::nullopt;
    const auto& package = table->packages[found->second.package];
    FileDigest md5{FileDigest::Algorithm::md5, {}};
    std::copy(found->second.md5.begin(), found->second.md5.end(), md5.bytes.begin());
    return PackageFile{package.name, package.version, md5};
}

bool DebianPackageIndex::refresh() {
    auto table = built();
    // Without an index, answers were read from the database as it is now.
    if (!table || stamp() == table->stamp) return false;
    std::unique_lock guard(lock_);
    // A build already running may have read the database before it changed: wait for the next.
    const uint64_t wanted = started_ + 1;
    buildRequested_ = true;
    changed_.notify_all();
    changed_.wait(guard, [&] { return finished_ >= wanted || stopping_; });
    return true;
}

uint64_t DebianPackageIndex::builds() const {
    std::lock_guard guard(lock_);
    return finished_;
}

}  // namespace tovrin
