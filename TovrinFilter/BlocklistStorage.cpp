/*
 * Keeps installed blocklists as files in the storage folder's "lists" folder, with every file path
 * built by fileURL from a checked id. installedIDs lists the folder's ".txt" files and orders
 * them: catalogue ids in catalogue order, then custom ids sorted. save checks the slot limit
 * against those ids, parses the text, then writes the text file and, for a custom list, its
 * details file. loadEach logs stray files, puts required ids first, keeps the first maxLists of
 * them and reads each through load. load checks the text as UTF-8, parses it again and pairs it
 * with its details and modification date.
 */
#include "TovrinFilter/BlocklistStorage.h"

#include <algorithm>
#include <exception>

#include "TovrinCore/policy/BlocklistParser.h"
#include "TovrinCore/policy/BlocklistSource.h"
#include "TovrinCore/policy/CompiledBlocklists.h"
#include "TovrinCore/values/AbsoluteURL.h"
#include "TovrinCore/values/DecodingError.h"
#include "TovrinCore/values/JSONFields.h"
#include "TovrinCore/values/UnicodeText.h"

namespace tovrin {

// The storage's cap on installed lists and the compiled lists' cap must agree; the build stops if
// only one of them changes.
static_assert(BlocklistStorage::maxLists == CompiledBlocklists::maxLists);

namespace {

// Exact match, by a linear scan.
bool contains(const std::vector<std::string>& ids, std::string_view id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The number of the first line of `text` that is not UTF-8 (counted from 1); 0 when every line is.
size_t firstMalformedLine(std::string_view text) {
    // Example: for "a\nbad\nc", where only the second line is malformed, this returns 2. A
    // trailing newline leaves an empty rest, which ends the loop.
    size_t number = 1;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        if (!UnicodeText::isWellFormed(text.substr(0, end))) return number;
        // A last line with no newline was checked whole, as substr(0, npos) takes the rest.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
        ++number;
    }
    return 0;
}

// Example: {"a.com", "b.org"} gives "a.com\nb.org", with no trailing newline; an empty vector
// gives "". The reserve counts one byte per domain more than the text needs.
std::string joined(const std::vector<std::string>& domains) {
    size_t size = 0;
    for (const std::string& domain : domains) size += domain.size() + 1;
    std::string text;
    text.reserve(size);
    for (const std::string& domain : domains) {
        if (!text.empty()) text += '\n';
        text += domain;
    }
    return text;
}

}  // namespace

// The shape save writes and readDetails reads back.
nlohmann::json BlocklistStorage::Details::toJSON() const { return {{"name", name}, {"url", url}}; }

BlocklistStorage::Details BlocklistStorage::Details::fromJSON(const nlohmann::json& json) {
    // Whatever parsing or these fields raise, readDetails catches it and treats the file as
    // absent.
    return Details{JSONFields::requiredString(json, "name"), JSONFields::requiredString(json, "url")};
}

// Each fileURL call comes here, so every file operation first tries to create the folder.
std::optional<BlocklistStorage::Path> BlocklistStorage::directory() const {
    auto root = storage_.directory();
    if (!root) return std::nullopt;
    Path folder = *root / "lists";
    // A failure here shows in the file operations that follow.
    (void)storage_.files().createFolder(folder);
    return folder;
}

std::optional<BlocklistStorage::Path> BlocklistStorage::fileURL(std::string_view id, std::string_view ext) const {
    // The id is checked before the folder is touched, so an invalid id neither creates the folder
    // nor names a file.
    if (!BlocklistSource::isValidID(id)) return std::nullopt;
    auto folder = directory();
    if (!folder) return std::nullopt;
    return *folder / (std::string(id) + "." + std::string(ext));
}

std::vector<std::string> BlocklistStorage::installedIDs() const {
    const auto folder = directory();
    std::vector<std::string> names;
    // A folder that cannot be listed reads as no lists installed; logStrayFiles is where that
    // failure is logged.
    if (!folder || storage_.files().listFolder(*folder, names)) return {};
    std::vector<std::string> installed;
    for (const std::string& name : names) {
        // Only a ".txt" file makes a list installed; a ".json" file alone does not.
        if (!name.ends_with(".txt")) continue;
        // Example: "custom-ab1.txt" gives the stem "custom-ab1".
        std::string stem = name.substr(0, name.size() - 4);
        if (BlocklistSource::isValidID(stem)) installed.push_back(std::move(stem));
    }
    std::vector<std::string> ordered;
    // Valid stems that are not catalogue ids come in only through the custom part below.
    for (const BlocklistSource& source : BlocklistSource::catalog()) {
        if (contains(installed, source.id)) ordered.push_back(source.id);
    }
    std::vector<std::string> custom;
    for (const std::string& id : installed) {
        if (BlocklistSource::isCustomID(id)) custom.push_back(id);
    }
    // Custom ids sort by byte value, so "custom-a2" comes before "custom-b".
    std::sort(custom.begin(), custom.end());
    ordered.insert(ordered.end(), custom.begin(), custom.end());
    return ordered;
}

BlocklistStorage::SaveResult BlocklistStorage::save(std::string_view id, std::string_view name,
                                                    std::string_view url, std::string_view text,
                                                    const std::vector<std::string>& required) const {
    const auto textFile = fileURL(id, "txt");
    if (!textFile) return SaveResult::notSaved();
    const auto installed = installedIDs();
    // Replacing a list that is already installed never hits the limit.
    if (!contains(installed, id)) {
        // A required list competes for the slots only with the other required lists.
        size_t competing = installed.size();
        // Example: with 8 user lists and 2 required lists installed, a new required id counts 2
        // competitors and is saved, so more than 8 files can be installed; loadEach then puts the
        // required ones first.
        if (contains(required, id)) {
            const auto isRequired = [&](const std::string& other) { return contains(required, other); };
            competing = static_cast<size_t>(std::count_if(installed.begin(), installed.end(), isRequired));
        }
        // Example: a new id that is not required, with 8 lists installed, is refused before its
        // text is parsed.
        if (competing >= maxLists) return SaveResult::limitReached();
    }
    // The cap stops parsing after maxDomains names. No usable name means nothing is written.
    const std::vector<std::string> domains = BlocklistParser::domains(text, maxDomains);
    if (domains.empty()) return SaveResult::notSaved();

    // The text file is written before the details file, so a later failure returns notSaved with
    // the new text already in place.
    if (const std::error_code error = storage_.files().writeAtomically(*textFile, joined(domains))) {
        log_.error("blocklist could not be saved: %{public}s", error.message());
        return SaveResult::notSaved();
    }
    // Only custom lists keep a details file; for other ids no ".json" is written.
    if (BlocklistSource::isCustomID(id)) {
        if (const auto detailsFile = fileURL(id, "json")) {
            // Credentials go before the cut, so that a cut cannot leave part of a secret behind.
            const std::string address = AbsoluteURL::withoutCredentials(std::string(url));
            // The cut is by characters, as the limits' names say, so a multi-byte character is
            // never split.
            const Details details{std::string(UnicodeText::prefix(name, maxNameCharacters)),
                                  std::string(UnicodeText::prefix(address, maxAddressCharacters))};
            std::string encoded;
            try {
                // nlohmann's dump raises on strings that are not valid UTF-8; that refuses the
                // save.
                encoded = details.toJSON().dump();
            } catch (const std::exception& error) {
                log_.error("blocklist could not be saved: %{public}s", error.what());
                return SaveResult::notSaved();
            }
            if (const std::error_code error = storage_.files().writeAtomically(*detailsFile, encoded)) {
                log_.error("blocklist could not be saved: %{public}s", error.message());
                return SaveResult::notSaved();
            }
        }
    }
    // The count is of the names kept after the cap.
    return SaveResult::saved(static_cast<int64_t>(domains.size()));
}

void BlocklistStorage::remove(std::string_view id) const {
    // Both extensions are tried for every id; a list with no ".json" only makes that removal fail,
    // which is ignored.
    for (const char* ext : {"txt", "json"}) {
        if (const auto file = fileURL(id, ext)) (void)storage_.files().remove(*file);
    }
}

std::vector<BlocklistStorage::Loaded> BlocklistStorage::loadAll(
    const std::vector<std::string>& required) const {
    std::vector<Loaded> loaded;
    // The same order and cap as loadEach, with every list kept in memory at once.
    loadEach(required, [&](Loaded&& list) { loaded.push_back(std::move(list)); });
    return loaded;
}

void BlocklistStorage::loadEach(const std::vector<std::string>& required, const std::function<void(Loaded&&)>& take,
                                const std::function<bool()>& stopped) const {
    // Stray files are logged again at each load.
    logStrayFiles();
    std::vector<std::string> ids = installedIDs();
    const auto isRequired = [&](const std::string& id) { return contains(required, id); };
    // Stable, so each group keeps installedIDs order. Example: installed {c1, c2, custom-a,
    // custom-b} with required {custom-b} becomes {custom-b, c1, c2, custom-a}.
    std::stable_partition(ids.begin(), ids.end(), isRequired);
    // Taken before the resize below drops these ids.
    const std::vector<std::string> beyond(ids.begin() + static_cast<ptrdiff_t>(std::min(ids.size(), maxLists)),
                                          ids.end());
    ids.resize(std::min(ids.size(), maxLists));
    int64_t loaded = 0;
    for (const std::string& id : ids) {
        // Stopping returns at once, so the lists past the cap are then not logged.
        if (stopped && stopped()) return;
        if (auto list = load(id)) {
            take(std::move(*list));
            ++loaded;
        }
    }
    // The places go to the first installed lists, whether or not they load: a list that does not
    // load leaves its place empty rather than let a later file in by chance.
    for (const std::string& id : beyond) {
        log_.error("blocklist %{public}s.txt not loaded: only the first %{public}ld installed lists load, and "
                   "%{public}ld of them loaded",
                   id, static_cast<int64_t>(maxLists), loaded);
    }
}

std::optional<BlocklistStorage::Loaded> BlocklistStorage::load(std::string_view id) const {
    const auto textFile = fileURL(id, "txt");
    // An invalid id gives none without any file access.
    if (!textFile) return std::nullopt;
    // Parsed in place, and unmapped as this returns, once its names are copied out.
    FileBuffer file;
    if (const std::error_code error = storage_.files().readLargeFile(*textFile, file)) {
        log_.error("blocklist %{public}s not loaded: %{public}s", textFile->filename().string(), error.message());
        return std::nullopt;
    }
    const std::string_view text = file.view();
    // The whole text is checked first; the line is looked for only to say where it failed.
    if (!UnicodeText::isWellFormed(text)) {
        log_.error("blocklist %{public}s not loaded: line %{public}ld is not UTF-8", textFile->filename().string(),
                   static_cast<int64_t>(firstMalformedLine(text)));
        return std::nullopt;
    }
    Date updated = ReferenceDate::distantPast;
    // A date that cannot be read leaves the list dated distantPast.
    if (storage_.files().modificationDate(*textFile, updated)) updated = ReferenceDate::distantPast;
    // Read before parsing; no details means the list loads with no name and no address.
    const auto details = readDetails(id);
    // The file holds normalised names already, but it is parsed again with the same cap, so a file
    // edited by hand loads no differently from one saved here.
    std::vector<std::string> domains = BlocklistParser::domains(text, maxDomains);
    const auto count = static_cast<int64_t>(domains.size());
    std::optional<std::string> name, sourceURL;
    if (details) {
        name = details->name;
        // Files of earlier versions may still hold a secret in the address; it is not given out.
        std::string address = AbsoluteURL::withoutCredentials(details->url);
        // An address that is empty once its credentials are removed gives no source URL.
        if (!address.empty()) sourceURL = std::move(address);
    }
    // count was taken before domains is moved into the Blocklist.
    return Loaded{Blocklist{std::string(id), std::move(domains)},
                  InstalledBlocklist(std::string(id), count, updated, std::move(name), std::move(sourceURL))};
}

void BlocklistStorage::logStrayFiles() const {
    const auto folder = directory();
    std::vector<std::string> names;
    if (!folder) return;
    if (const std::error_code error = storage_.files().listFolder(*folder, names)) {
        log_.error("blocklists not loaded: the folder %{public}s cannot be read: %{public}s", folder->string(),
                   error.message());
        return;
    }
    // Sorted, so the log lines come in a fixed order.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        // Only ".txt" files with an invalid stem are logged; files with other extensions are
        // passed over.
        if (!name.ends_with(".txt") || BlocklistSource::isValidID(name.substr(0, name.size() - 4))) continue;
        log_.error("%{public}s not loaded: a list file is named after its id, a catalogue id or \"custom-\" "
                   "and 1 to 16 of a-z and 0-9",
                   name);
    }
}

std::optional<BlocklistStorage::Details> BlocklistStorage::readDetails(std::string_view id) const {
    const auto file = fileURL(id, "json");
    std::string bytes;
    // A missing or unreadable details file gives none, and is not logged.
    if (!file || storage_.files().readFile(*file, bytes)) return std::nullopt;
    try {
        return Details::fromJSON(nlohmann::json::parse(bytes));
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

}  // namespace tovrin
