#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "TovrinCore/rules/AppListRule.h"
#include "TovrinCore/rules/DateCoding.h"
#include "TovrinCore/rules/Rule.h"
#include "TovrinCore/values/AppIdentity.h"
#include "TovrinCore/values/Date.h"
#include "TovrinCore/values/SipHasher.h"

namespace tovrin {

// Everything the user decides about filtering, moved as one value: the rules, the two mode flags
// and the blocklists switched on for every app or for single apps. An absent flag or list and a
// false flag or empty list act alike but are different values, kept apart by equality and JSON.
struct RuleSet {
    enum class Mode { allow, blockNewApps, blockEverything };

    // Rules keep their order; every operation here appends new rules at the end.
    std::vector<Rule> rules;
    std::optional<bool> blockNewApps;
    std::optional<std::vector<std::string>> enabledLists;
    std::optional<std::vector<AppListRule>> appLists;
    std::optional<bool> blockEverything;

    // The key under which a rule set is filed in the content filter's vendor configuration.
    static constexpr std::string_view vendorConfigurationKey = "rules";

    RuleSet() = default;
    // A false flag is stored as absent.
    RuleSet(std::vector<Rule> rules, bool blockNewApps)
        : rules(std::move(rules)), blockNewApps(blockNewApps ? std::optional<bool>(true) : std::nullopt) {}
    RuleSet(std::vector<Rule> rules, std::optional<bool> blockNewApps,
            std::optional<std::vector<std::string>> enabledLists,
            std::optional<std::vector<AppListRule>> appLists, std::optional<bool> blockEverything)
        : rules(std::move(rules)),
          blockNewApps(blockNewApps),
          enabledLists(std::move(enabledLists)),
          appLists(std::move(appLists)),
          blockEverything(blockEverything) {}

    // JSON: "rules" always, each optional field only when present. Reading requires "rules",
    // takes null as absent and fails as a whole when any present key (any one rule) does not read.
    nlohmann::ordered_json toJSON(const DateCoding& dates = DateCoding::referenceSeconds()) const;
    static RuleSet fromJSON(const nlohmann::json& json,
                            const DateCoding& dates = DateCoding::referenceSeconds());
    // The compact JSON text; raises DecodingError for text that is not JSON, nests deeper than
    // JSONDocument::maxDepth, or is not a rule set.
    static RuleSet fromDecoding(std::string_view data);
    // The compact JSON text, keys in field order; raises EncodingError (a date that is not finite,
    // a text that is not UTF-8).
    std::string encoded() const;

    Mode mode() const;
    bool blocksNewApps() const { return blockNewApps.value_or(false); }
    bool blocksEverything() const { return blockEverything.value_or(false); }

    // Removes the rules expired at `now` (keeping the order of the rest); true when any went.
    bool removeExpired(Date now);

    // With an app, only that app's switches count; without, only the switches for every app.
    bool isListEnabled(std::string_view id, const std::optional<AppIdentity>& app) const;
    // Enabling moves the switch to the end (it is held once); a list emptied is stored as absent.
    void setList(const std::string& id, bool enabled, const std::optional<AppIdentity>& app);
    // Switches the id off for every app and for each single app.
    void removeList(std::string_view id);

    // Editing of plain rules (no signer, network or ports) of one (app, domain) pair, compared as
    // optionals and exact texts. Added rules are plain, go at the end and are created at `now`;
    // removals take every rule of the pair that qualifies, whatever its dates.
    std::optional<Rule> allowRule(const AppIdentity& app) const;
    void allow(const AppIdentity& app, Date now);
    std::optional<Rule> blockRule(const std::optional<AppIdentity>& app,
                                  const std::optional<std::string>& domain) const;
    // Changes nothing when both app and domain are absent.
    void block(const std::optional<AppIdentity>& app, const std::optional<std::string>& domain,
               std::optional<Date> expires, Date now);
    void unblock(const std::optional<AppIdentity>& app, const std::optional<std::string>& domain);
    std::optional<Rule> allowRule(const std::optional<AppIdentity>& app, const std::string& domain) const;
    // Changes nothing when the pair already has a plain allow rule.
    void allow(const std::optional<AppIdentity>& app, const std::string& domain, Date now);
    void disallow(const std::optional<AppIdentity>& app, const std::string& domain);

    friend bool operator==(const RuleSet&, const RuleSet&) = default;
};

inline void hashAppend(SipHasher& hasher, RuleSet::Mode mode) {
    hasher.add(static_cast<uint8_t>(mode));
}

}  // namespace tovrin
