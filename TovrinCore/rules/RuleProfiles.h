#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "TovrinCore/rules/RuleProfile.h"
#include "TovrinCore/rules/RuleSet.h"
#include "TovrinCore/values/UUID.h"

namespace tovrin {

// The user's named profiles and which one is active. The live rules are not kept here but in the
// filter state: switching saves the live rule set into the active profile and hands the next
// profile's rule set to the caller, which installs it.
//
// The editing operations keep the limits (at most 12 profiles, checked unique names, an active
// profile that exists, never an empty list). A document read from JSON is taken as read and may
// break any of them; every operation stays safe on such a value. A refused edit changes nothing.
struct RuleProfiles {
    static constexpr size_t maxProfiles = 12;
    static constexpr size_t maxNameLength = 40;

    // In the order they were added; a new profile goes to the end.
    std::vector<RuleProfile> profiles;
    UUID activeID;

    // One profile, active, under a new random id; the name is stored as given, unchecked.
    RuleProfiles(std::string firstName, RuleSet rules);
    // The fields as they are, as a document read from JSON holds them.
    RuleProfiles(std::vector<RuleProfile> profiles, UUID activeID)
        : profiles(std::move(profiles)), activeID(activeID) {}

    // The profile named by `activeID`, else the first one; none only when there is no profile.
    std::optional<RuleProfile> active() const;
    bool canAdd() const { return profiles.size() < maxProfiles; }

    // Appends a profile with a new random id, the checked name and the given rule set (an empty
    // one when none is given); gives it, or none when the list is full or the name fails. The
    // active profile does not change.
    std::optional<RuleProfile> add(std::string_view name, const std::optional<RuleSet>& copying);
    // Renames the first profile with the id to the checked name; a profile may take its own name
    // in another case. False when no profile has the id or the name fails.
    bool rename(const UUID& id, std::string_view name);
    // Removes every profile with the id. False for the active profile, for an id no profile has,
    // and for the last profile left, so that a list is never emptied.
    bool remove(const UUID& id);
    // Saves `current` into the active profile, makes the profile with the id active and gives its
    // saved rule set. None, changing nothing, for the active id or an id no profile has.
    std::optional<RuleSet> activate(const UUID& id, const RuleSet& current);
    // Replaces the active profile's rule set; nothing when no profile has `activeID`.
    void store(const RuleSet& rules);

    // {"profiles": [profile...], "activeID": UUID text}, both required.
    nlohmann::ordered_json toJSON() const;
    static RuleProfiles fromJSON(const nlohmann::json& json);

    friend bool operator==(const RuleProfiles&, const RuleProfiles&) = default;

  private:
    // The name a user proposed, made acceptable: outer white space trimmed, cut to
    // `maxNameLength` user-perceived characters; none when empty or when it equals, ignoring
    // case, the name of a profile other than `excluding`.
    std::optional<std::string> checkedName(std::string_view proposed,
                                           const std::optional<UUID>& excluding) const;
    RuleProfile* profile(const UUID& id);
};

}  // namespace tovrin
