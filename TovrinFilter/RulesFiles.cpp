/*
 * Reads and writes the rule set, its backup and the profiles in the storage folder, through the
 * storage's file system. Loading tries rules.json, moves an unreadable one aside under a name
 * stamped with seconds, and falls back to rules.previous.json. Saving first copies a readable
 * rules.json to the backup, then writes the new one atomically. Profiles are stored as given, and
 * only once they decode and fit the text limits.
 */
#include "TovrinFilter/RulesFiles.h"

#include <cerrno>
#include <cmath>
#include <exception>

#include <nlohmann/json.hpp>

#include "TovrinCore/rules/RuleProfiles.h"
#include "TovrinCore/rules/StoredRules.h"
#include "TovrinCore/rules/UserTextLimits.h"
#include "TovrinCore/values/DecodingError.h"
#include "TovrinCore/values/JSONDocument.h"

namespace tovrin {

// Without a storage folder there is no path; otherwise the name is joined to it, so every file
// sits directly in that folder.
std::optional<RulesFiles::Path> RulesFiles::file(const char* name) const {
    auto directory = storage_.directory();
    if (!directory) return std::nullopt;
    return *directory / name;
}

std::optional<RuleSet> RulesFiles::readStoredRules(const Path& at) const {
    std::string bytes;
    return readStoredRules(at, bytes, false);
}

// A read failure and a decode failure both give none. A newer-format file is logged even without
// explain, so it never goes unreported. The cause text is preferred over what() when present.
std::optional<RuleSet> RulesFiles::readStoredRules(const Path& at, std::string& bytes, bool explain) const {
    if (const std::error_code error = storage_.files().readFile(at, bytes)) {
        if (explain) log_.error("%{public}s could not be read: %{public}s", at.filename().string(), error.message());
        return std::nullopt;
    }
    try {
        return StoredRules::decode(bytes);
    } catch (const StoredRules::ReadError& error) {
        if (error.kind() == StoredRules::ReadError::Kind::newerVersion) {
            log_.error("%{public}s was written by a newer Tovrin (format %{public}ld)", at.filename().string(),
                       error.version());
        } else if (explain) {
            log_.error("%{public}s is not a rules file: %{public}s", at.filename().string(),
                       error.cause().empty() ? std::string(error.what()) : std::string(error.cause()));
        }
        return std::nullopt;
    }
}

RuleSet RulesFiles::loadStoredRules() const {
    const auto rules = rulesURL();
    const auto previous = previousRulesURL();
    if (!rules || !previous) return RuleSet();
    std::string bytes;
    // Without rules.json the backup is used if it exists and reads; a missing backup logs nothing.
    if (!storage_.files().exists(*rules)) {
        if (!storage_.files().exists(*previous)) return RuleSet();
        if (auto kept = readStoredRules(*previous, bytes, true)) return std::move(*kept);
        log_.error("no rules.json and its previous copy did not read, running with no rules");
        return RuleSet();
    }
    if (auto current = readStoredRules(*rules, bytes, true)) return std::move(*current);

    // This is reached only when rules.json exists but does not read. Moving it aside first keeps
    // it, since the next save finds it unreadable, keeps no backup of it and writes over it.
    const std::string keptAs = moveAside(*rules);
    log_.error("stored rules could not be read, kept as %{public}s", keptAs);
    // Explain only when the backup exists, so that a missing backup gives just the line below.
    auto fallback = readStoredRules(*previous, bytes, storage_.files().exists(*previous));
    if (!fallback) {
        log_.error("no previous rules either, running with none");
        return RuleSet();
    }
    log_.error("running with the previous rules, %{public}ld of them", fallback->rules.size());
    return std::move(*fallback);
}

std::string RulesFiles::moveAside(const Path& rules) const {
    // The clock's seconds since 1970 are truncated to whole seconds; a reading of 42.7 gives
    // rules.unreadable-42.json.
    const auto seconds = static_cast<int64_t>(std::trunc(ReferenceDate::toUnix(clock_.now())));
    const std::string stem = "rules.unreadable-" + std::to_string(seconds);
    std::string name = stem + ".json";
    // Two start-ups within one second must not lose the first file moved aside: never replace,
    // and take the next free suffix instead.
    for (int attempt = 2; attempt <= 100; ++attempt) {
        const std::error_code error = storage_.files().renameWithoutReplacing(rules, rules.parent_path() / name);
        if (error != std::errc::file_exists) break;  // moved, or a failure that is ignored
        name = stem + "-" + std::to_string(attempt) + ".json";
    }
    return name;
}

bool RulesFiles::saveStoredRules(const RuleSet& rules) const {
    const auto current = rulesURL();
    const auto previous = previousRulesURL();
    if (!current || !previous) return false;
    std::string encoded;
    try {
        encoded = StoredRules::encode(rules);
    } catch (const std::exception& error) {
        log_.error("rules could not be saved: %{public}s", error.what());
        return false;
    }
    // The backup is written as a whole new file and renamed over the old backup, so a failure
    // on the way leaves the old backup in place. Only a readable file becomes the backup.
    std::string currentBytes;
    // The current file becomes the backup only if it decodes, so an unreadable rules.json never
    // replaces a good backup. A failed backup write is ignored and the save goes on.
    if (readStoredRules(*current, currentBytes, false)) {
        (void)storage_.files().writeAtomically(*previous, currentBytes);
    }
    if (const std::error_code error = storage_.files().writeAtomically(*current, encoded)) {
        log_.error("rules could not be saved: %{public}s", error.message());
        return false;
    }
    return true;
}

bool RulesFiles::saveProfiles(std::string_view bytes) const {
    const auto path = profilesURL();
    // The size is checked before parsing, so a document over 4194304 bytes is never decoded.
    if (!path || bytes.size() > maxProfilesSize) return false;
    try {
        // Parsing, decoding and the text limits must all pass, and a JSON or decoding error means
        // refusal. The bytes written are the ones received, not a re-encoding.
        if (!UserTextLimits::fits(RuleProfiles::fromJSON(JSONDocument::parse(bytes)))) return false;
    } catch (const nlohmann::json::exception&) {
        return false;
    } catch (const DecodingError&) {
        return false;
    }
    if (const std::error_code error = storage_.files().writeAtomically(*path, bytes)) {
        log_.error("profiles could not be saved: %{public}s", error.message());
        return false;
    }
    return true;
}

std::optional<std::string> RulesFiles::readProfiles() const {
    const auto path = profilesURL();
    if (!path) return std::nullopt;
    std::string bytes;
    // Any read error, a missing file included, gives none.
    if (storage_.files().readFile(*path, bytes)) return std::nullopt;
    return bytes;
}

}  // namespace tovrin
