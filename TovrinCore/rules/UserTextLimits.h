#pragma once

#include <cstddef>
#include <string_view>

#include "TovrinCore/rules/RuleProfiles.h"
#include "TovrinCore/rules/RuleSet.h"
#include "TovrinCore/values/AppIdentity.h"

namespace tovrin {

// The longest texts, in bytes of UTF-8, that an administrator can store in the filter: every
// stored text goes back to every client that asks for the rules, profiles or lists, so one
// over-long text would cost every reader. Each bound leaves ample room for what the text names;
// a change with a longer text is refused as a whole, never cut.
struct UserTextLimits {
    // A list's display name (of which a list keeps the first 100 user-perceived characters) or a
    // profile's name (the companion app's editor makes names of at most 40).
    static constexpr size_t name = 1024;
    // The address a list came from (kept: its first 2000 user-perceived characters).
    static constexpr size_t address = 8192;
    // An app's identifier: a bundle identifier, or the path of an executable (PATH_MAX).
    static constexpr size_t appIdentifier = 4096;
    // A signer's team identifier.
    static constexpr size_t teamID = 256;
    // A rule's domain as the user typed it (a domain name has at most 253 characters).
    static constexpr size_t domain = 1024;
    // A list id that a rule set switches on (the longest valid id has 23 characters).
    static constexpr size_t listID = 64;

    static bool fits(std::string_view text, size_t limit) { return text.size() <= limit; }
    static bool fits(const AppIdentity::Signer& signer);
    static bool fits(const AppIdentity& app);
    // Every text of every rule, list switch and app list.
    static bool fits(const RuleSet& rules);
    // Every profile's name and rule set.
    static bool fits(const RuleProfiles& profiles);
};

}  // namespace tovrin
