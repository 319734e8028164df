#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "TovrinCore/rules/RuleSet.h"
#include "TovrinPlatform/log/Logger.h"
#include "TovrinPlatform/system/ApplicationSupport.h"
#include "TovrinPlatform/system/Clock.h"

namespace tovrin {

// The user's rules and profiles on disk, directly in the storage folder:
// - "rules.json": the current rule set in its versioned envelope, read at start-up and replaced
//   after every accepted change;
// - "rules.previous.json": the last readable "rules.json", kept just before it was replaced,
//   and the fallback when "rules.json" cannot be read;
// - "rules.unreadable-<seconds>.json": a "rules.json" that could not be read at start-up (or was
//   written by a newer format), moved aside for the user or support; seconds since 1970;
// - "profiles.json": the companion app's profiles, checked and stored as sent.
// Every write is atomic, and every failure to write is logged at error level.
class RulesFiles {
  public:
    using Path = std::filesystem::path;

    static constexpr size_t maxProfilesSize = 4194304;

    RulesFiles(const ApplicationSupport& storage, const Clock& clock, const Logger& lifecycleLogger)
        : storage_(storage), clock_(clock), log_(lifecycleLogger) {}

    std::optional<Path> storageDirectory() const { return storage_.directory(); }
    std::optional<Path> rulesURL() const { return file("rules.json"); }
    std::optional<Path> previousRulesURL() const { return file("rules.previous.json"); }
    std::optional<Path> profilesURL() const { return file("profiles.json"); }

    // The rules of one file; none when it cannot be read or does not decode (a file of a newer
    // format is logged as such).
    std::optional<RuleSet> readStoredRules(const Path& at) const;
    // The rules to start with: "rules.json", else "rules.previous.json", else none. An existing
    // "rules.json" that does not read is moved aside first; never over an earlier file.
    RuleSet loadStoredRules() const;
    // Writes the rules as the new "rules.json", keeping a readable old one as
    // "rules.previous.json"; true when written.
    bool saveStoredRules(const RuleSet& rules) const;
    // Stores bytes that decode as profiles (nested at most JSONDocument::maxDepth deep, every text
    // within UserTextLimits) as "profiles.json"; true when written.
    bool saveProfiles(std::string_view bytes) const;
    // The bytes of "profiles.json" as stored; none when there is none or it cannot be read.
    std::optional<std::string> readProfiles() const;

  private:
    std::optional<Path> file(const char* name) const;
    // readStoredRules, also giving the bytes read; with `explain`, an error line names the file
    // and says why it did not read.
    std::optional<RuleSet> readStoredRules(const Path& at, std::string& bytes, bool explain) const;
    // Moves an unreadable "rules.json" to a name of its own; the name it was given.
    std::string moveAside(const Path& rules) const;

    const ApplicationSupport& storage_;
    const Clock& clock_;
    const Logger& log_;
};

}  // namespace tovrin
