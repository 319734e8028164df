/*
 * Implements the profile list's editing and switching on two private helpers. `checkedName` vets
 * every name that `add` and `rename` accept, and `profile` finds the first entry with an id so
 * that `rename`, `activate` and `store` can edit it in place. Each edit runs all of its refusals
 * before it touches the vector or `activeID`, so a refused call leaves the value as it was.
 * Switching works with the caller's live rule set: the incoming profile's rules are copied out,
 * the outgoing rules are written into the old active profile, and only then does `activeID` move.
 * Reading JSON goes through the plain field constructor, and no limit is checked there.
 */
#include "TovrinCore/rules/RuleProfiles.h"

#include <algorithm>

#include "TovrinCore/values/JSONFields.h"
#include "TovrinCore/values/UnicodeText.h"

namespace tovrin {

namespace {

using json = nlohmann::json;

}  // namespace

// `activeID` is set in the initialiser list before the body runs, so the first profile can take it
// as its own id.
RuleProfiles::RuleProfiles(std::string firstName, RuleSet rules) : activeID(UUID::random()) {
    profiles.emplace_back(activeID, std::move(firstName), std::move(rules));
}

// Scans for the first profile whose id equals `activeID`, and falls back to the front entry so
// that a document with a dangling `activeID` still yields a rule set.
std::optional<RuleProfile> RuleProfiles::active() const {
    for (const auto& profile : profiles) {
        if (profile.id == activeID) return profile;
    }
    // Reached only when no profile carries `activeID`.
    if (profiles.empty()) return std::nullopt;
    return profiles.front();
}

std::optional<RuleProfile> RuleProfiles::add(std::string_view name, const std::optional<RuleSet>& copying) {
    // Capacity is checked before the name, so with 12 profiles even a valid name gives none.
    if (!canAdd()) return std::nullopt;
    // No exclusion here, so the new name must differ, ignoring case, from every existing name.
    auto accepted = checkedName(name, std::nullopt);
    if (!accepted) return std::nullopt;
    // The returned value is a copy of the appended entry, not a reference into the vector.
    profiles.emplace_back(UUID::random(), std::move(*accepted), copying.value_or(RuleSet()));
    return profiles.back();
}

bool RuleProfiles::rename(const UUID& id, std::string_view name) {
    RuleProfile* target = profile(id);
    if (!target) return false;
    // Passing the id excludes every profile with that id from the uniqueness check, even though
    // only the first one found is renamed.
    auto accepted = checkedName(name, id);
    if (!accepted) return false;
    target->name = std::move(*accepted);
    return true;
}

bool RuleProfiles::remove(const UUID& id) {
    // Example: with profiles A and B and an `activeID` naming neither, removing A succeeds because
    // one of two entries matches. Removing B afterwards fails, because it would be the last one.
    if (id == activeID) return false;
    const auto matching =
        std::count_if(profiles.begin(), profiles.end(), [&](const RuleProfile& p) { return p.id == id; });
    // A document whose activeID names no profile could otherwise lose its last profile, and
    // then there would be no rule set left to switch to.
    if (matching == 0 || static_cast<size_t>(matching) == profiles.size()) return false;
    std::erase_if(profiles, [&](const RuleProfile& p) { return p.id == id; });
    return true;
}

std::optional<RuleSet> RuleProfiles::activate(const UUID& id, const RuleSet& current) {
    if (id == activeID) return std::nullopt;
    RuleProfile* next = profile(id);
    if (!next) return std::nullopt;
    // Copied out before `store` runs and before the switch, so the caller gets what the profile
    // held when the call began.
    RuleSet saved = next->rules;
    // Writes the outgoing live rules into the old active profile. When `activeID` names no
    // profile, this write is skipped.
    store(current);
    activeID = id;
    return saved;
}

void RuleProfiles::store(const RuleSet& rules) {
    if (RuleProfile* current = profile(activeID)) current->rules = rules;
}

// Profiles are written in vector order and `activeID` after them; `ordered_json` keeps that key
// order in the text.
nlohmann::ordered_json RuleProfiles::toJSON() const {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& profile : profiles) list.push_back(profile.toJSON());
    return nlohmann::ordered_json{{"profiles", std::move(list)}, {"activeID", activeID.toJSON()}};
}

// Every profile is kept as read: more than 12 profiles, duplicate names or ids, and an `activeID`
// naming none all pass through unchecked.
RuleProfiles RuleProfiles::fromJSON(const json& json) {
    const auto& list = JSONFields::required(json, "profiles");
    if (!list.is_array()) throw JSONFields::typeMismatch("Expected to decode Array for key \"profiles\".");
    std::vector<RuleProfile> profiles;
    profiles.reserve(list.size());
    for (const auto& profile : list) profiles.push_back(RuleProfile::fromJSON(profile));
    return RuleProfiles(std::move(profiles), UUID::fromJSON(JSONFields::required(json, "activeID")));
}

std::optional<std::string> RuleProfiles::checkedName(std::string_view proposed,
                                                     const std::optional<UUID>& excluding) const {
    // Ill-formed UTF-8 becomes U+FFFD, so a stored name is always well-formed text. The cut is
    // not trimmed again: a name whose last kept character is a space keeps it.
    const std::string wellFormed = UnicodeText::wellFormed(proposed);
    // Trimmed before cutting, so surrounding spaces do not use up the 40-character allowance; "
    // Home  " becomes "Home".
    std::string name(UnicodeText::prefix(UnicodeText::trimmed(wellFormed), maxNameLength));
    // All-whitespace input trims to empty and is refused.
    if (name.empty()) return std::nullopt;
    for (const auto& profile : profiles) {
        if (excluding && profile.id == *excluding) continue;
        // Compared with the stored names as they are, which for profiles read from JSON were never
        // checked.
        if (UnicodeText::equalIgnoringCase(name, profile.name)) return std::nullopt;
    }
    return name;
}

// The pointer points into the vector and is invalidated by any later `emplace_back` or erase, so
// callers use it before changing the list.
RuleProfile* RuleProfiles::profile(const UUID& id) {
    auto it =
        std::find_if(profiles.begin(), profiles.end(), [&](const RuleProfile& p) { return p.id == id; });
    return it == profiles.end() ? nullptr : &*it;
}

}  // namespace tovrin
