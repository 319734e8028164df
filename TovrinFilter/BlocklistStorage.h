#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "TovrinCore/policy/Blocklist.h"
#include "TovrinCore/policy/InstalledBlocklist.h"
#include "TovrinPlatform/log/Logger.h"
#include "TovrinPlatform/system/ApplicationSupport.h"

namespace tovrin {

// The installed domain blocklists on disk, in the folder "lists" of the storage folder: for each
// list "<id>.txt", its normalised domains one per line, and for a custom list "<id>.json", its
// name and the address it came from. File names are made only from valid list ids (a catalogue
// id, or "custom-" and 1 to 16 of a-z and 0-9), so no id can name a file outside the folder. At
// most 8 lists are installed. Every write is atomic.
//
// The lists an organization's policy requires come before the user's own: they load first, so
// they take the compiled slots when more than 8 files are installed, and a required list finds
// room as long as fewer than 8 required lists are installed, however many the user installed.
//
// Addresses are stored and given back without any user name or password they carried, and are
// never logged. Called only from the list queue, one operation at a time.
class BlocklistStorage {
  public:
    using Path = std::filesystem::path;

    static constexpr size_t maxLists = 8;
    static constexpr int64_t maxDomains = 1000000;
    static constexpr size_t maxNameCharacters = 100;
    static constexpr size_t maxAddressCharacters = 2000;

    // What "<id>.json" holds: {"name": ..., "url": ...}, both required.
    struct Details {
        std::string name;
        std::string url;

        nlohmann::json toJSON() const;
        static Details fromJSON(const nlohmann::json& json);
    };

    struct SaveResult {
        enum class Kind { saved, notSaved, limitReached };
        Kind kind = Kind::notSaved;
        int64_t domainCount = 0;  // only for saved

        static SaveResult saved(int64_t count) { return {Kind::saved, count}; }
        static SaveResult notSaved() { return {Kind::notSaved, 0}; }
        static SaveResult limitReached() { return {Kind::limitReached, 0}; }
        friend bool operator==(const SaveResult&, const SaveResult&) = default;
    };

    using Loaded = std::pair<Blocklist, InstalledBlocklist>;

    BlocklistStorage(const ApplicationSupport& storage, const Logger& lifecycleLogger)
        : storage_(storage), log_(lifecycleLogger) {}

    // The "lists" folder, created when missing; none only without a storage folder.
    std::optional<Path> directory() const;
    // The folder + id + "." + ext; none for an invalid id or without a folder.
    std::optional<Path> fileURL(std::string_view id, std::string_view ext) const;
    // The installed ids: catalogue ids in catalogue order, then custom ids in ascending order.
    std::vector<std::string> installedIDs() const;
    // Parses the text (at most maxDomains domains) and writes the list, and for a custom id its
    // details. limitReached, before anything is parsed, for a new id when 8 other lists are
    // installed; for a new id among `required`, only when 8 other required lists are.
    SaveResult save(std::string_view id, std::string_view name, std::string_view url, std::string_view text,
                    const std::vector<std::string>& required = {}) const;
    // Deletes the list's files; failures are ignored.
    void remove(std::string_view id) const;
    // The installed lists that load, at most 8: the first 8 installed ids with those among
    // `required` moved ahead of the others, each part in installedIDs() order. Every list file
    // left out (a ninth list, a name that is no list id, a file that does not read) gets an
    // error line naming the file and the reason.
    std::vector<Loaded> loadAll(const std::vector<std::string>& required = {}) const;
    // The same lists in the same order, each handed to `take` as soon as it is read, so that the
    // caller can compile it and free its names before the next list's file is read. Before each
    // file is read, `stopped` (when given) is asked whether the loading is to end there.
    void loadEach(const std::vector<std::string>& required, const std::function<void(Loaded&&)>& take,
                  const std::function<bool()>& stopped = {}) const;
    std::optional<Loaded> load(std::string_view id) const;

  private:
    // Logs the ".txt" files of the folder whose names are no list id, which are never loaded.
    void logStrayFiles() const;
    std::optional<Details> readDetails(std::string_view id) const;

    const ApplicationSupport& storage_;
    const Logger& log_;
};

}  // namespace tovrin
