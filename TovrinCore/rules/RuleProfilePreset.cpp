/*
 * Maps the profile presets to and from their text names, and builds the starting rule set of each
 * one. rules supplies the preset's own rules and block-everything flag, and calls lists for the
 * list ids that are switched on, except for the empty preset. Every rule it builds carries the
 * given date.
 */
#include "TovrinCore/rules/RuleProfilePreset.h"

namespace tovrin {

namespace {

template <size_t N>
std::vector<std::string> texts(const std::array<std::string_view, N>& values) {
    // Copies each view into an owned string, because the preset lists are stored as arrays of
    // string views.
    return std::vector<std::string>(values.begin(), values.end());
}

// Leaves the other three optional Rule arguments empty and stamps the rule with `now`.
Rule plainRule(std::optional<AppIdentity> app, std::optional<std::string> domain,
               std::optional<PortRange> ports, RuleAction action, Date now) {
    return Rule(std::move(app), std::nullopt, std::move(domain), std::nullopt, ports, action, std::nullopt,
                now);
}

}  // namespace

std::string_view RuleProfilePresets::rawValue(RuleProfilePreset preset) {
    switch (preset) {
        case RuleProfilePreset::home:
            return "home";
        case RuleProfilePreset::work:
            return "work";
        case RuleProfilePreset::mobile:
            return "mobile";
        case RuleProfilePreset::publicNetwork:
            return "publicNetwork";
        case RuleProfilePreset::privacy:
            return "privacy";
        case RuleProfilePreset::empty:
            return "empty";
    }
    // Reached only for a value outside the enumeration.
    return {};
}

// A linear search over allCases with exact, case-sensitive comparison; unknown text gives none.
std::optional<RuleProfilePreset> RuleProfilePresets::fromRawValue(std::string_view rawValue) {
    for (const auto preset : allCases) {
        if (RuleProfilePresets::rawValue(preset) == rawValue) return preset;
    }
    return std::nullopt;
}

const std::vector<AppIdentity>& RuleProfilePresets::mobileApps() {
    // A function-local static, built once on the first call; every caller gets the same vector.
    static const std::vector<AppIdentity> apps = {
        AppIdentity(AppIdentity::Signer::apple(), "com.apple.Safari"),
        AppIdentity(AppIdentity::Signer::apple(), "com.apple.mail"),
    };
    return apps;
}

std::vector<std::string> RuleProfilePresets::lists(RuleProfilePreset preset) {
    switch (preset) {
        case RuleProfilePreset::home:
        case RuleProfilePreset::work:
        case RuleProfilePreset::mobile:
        case RuleProfilePreset::publicNetwork:
            // These four presets share the protection lists.
            return texts(protectionLists);
        case RuleProfilePreset::privacy:
            return texts(privacyLists);
        case RuleProfilePreset::empty:
            return {};
    }
    return {};
}

RuleSet RuleProfilePresets::rules(RuleProfilePreset preset, Date now) {
    std::vector<Rule> rules;
    std::optional<bool> blockEverything;
    switch (preset) {
        case RuleProfilePreset::home:
        case RuleProfilePreset::privacy:
        case RuleProfilePreset::empty:
            break;
        case RuleProfilePreset::work:
            // One block rule per distraction domain, for any app and every port.
            for (const auto domain : distractions) {
                rules.push_back(
                    plainRule(std::nullopt, std::string(domain), std::nullopt, RuleAction::block, now));
            }
            break;
        case RuleProfilePreset::mobile:
            // Everything else stays blocked on a metered connection.
            for (const auto& app : mobileApps()) {
                rules.push_back(plainRule(app, std::nullopt, std::nullopt, RuleAction::allow, now));
            }
            // Together with the allow rules above, only the listed apps get through.
            blockEverything = true;
            break;
        case RuleProfilePreset::publicNetwork:
            // Blocks every app's flows on the ports given by unencryptedWeb(), whatever the
            // destination.
            rules.push_back(plainRule(std::nullopt, std::nullopt, unencryptedWeb(), RuleAction::block, now));
            break;
    }
    // The empty preset switches no list on: absent, not an empty list.
    std::optional<std::vector<std::string>> enabledLists;
    // Every other preset gets the lists its case above chose.
    if (preset != RuleProfilePreset::empty) enabledLists = lists(preset);
    // The other two optional fields of the set stay absent.
    return RuleSet(std::move(rules), std::nullopt, std::move(enabledLists), std::nullopt, blockEverything);
}

}  // namespace tovrin
