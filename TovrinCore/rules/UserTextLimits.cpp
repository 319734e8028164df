/*
 * Checks every text in an app, rule set or profile list against its byte bound in UserTextLimits
 * by composing the fits overloads; each result is true only when all of its texts fit.
 */
#include "TovrinCore/rules/UserTextLimits.h"

#include <algorithm>

namespace tovrin {

bool UserTextLimits::fits(const AppIdentity::Signer& signer) {
    return fits(signer.teamID, teamID);
}

bool UserTextLimits::fits(const AppIdentity& app) {
    return fits(app.signer) && fits(app.identifier, appIdentifier);
}

bool UserTextLimits::fits(const RuleSet& rules) {
    const bool rulesFit = std::all_of(rules.rules.begin(), rules.rules.end(), [](const Rule& rule) {
        // Each optional part of a rule is checked only when present; an absent app, signer or
        // domain counts as fitting.
        return (!rule.app || fits(*rule.app)) && (!rule.signer || fits(*rule.signer)) &&
               (!rule.domain || fits(*rule.domain, domain));
    });
    // A rule set with no list switches or no app lists fits on that count; list ids in both places
    // use the listID bound.
    const bool switchesFit =
        !rules.enabledLists || std::all_of(rules.enabledLists->begin(), rules.enabledLists->end(),
                                           [](const std::string& id) { return fits(id, listID); });
    const bool appListsFit =
        !rules.appLists ||
        std::all_of(rules.appLists->begin(), rules.appLists->end(),
                    [](const AppListRule& entry) { return fits(entry.app) && fits(entry.list, listID); });
    return rulesFit && switchesFit && appListsFit;
}

bool UserTextLimits::fits(const RuleProfiles& profiles) {
    return std::all_of(profiles.profiles.begin(), profiles.profiles.end(), [](const RuleProfile& profile) {
        return fits(profile.name, name) && fits(profile.rules);
    });
}

}  // namespace tovrin
