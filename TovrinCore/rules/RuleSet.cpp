/*
 * Implements the rule set's JSON round trip, the blocklist switches and the editing of plain
 * per-app and per-domain rules. Reading goes through the local `array` helper, which rejects a
 * non-array value with an error naming the kind found, and each optional key is filled only when
 * present. The rule editors share `belongsTo`, which picks the plain rules of one exact (app,
 * domain) pair. Each writer removes that pair's plain rules, of either action, before appending
 * its own, so a block replaces a plain allow of the pair and an allow replaces a block.
 */
#include "TovrinCore/rules/RuleSet.h"

#include <algorithm>

#include "TovrinCore/values/JSONDocument.h"
#include "TovrinCore/values/JSONFields.h"
#include "TovrinCore/values/JSONWriting.h"

namespace tovrin {

using json = nlohmann::json;

namespace {

const json& array(const json& value) {
    if (value.is_array()) return value;
    // Every kind not named earlier, null included, is reported as "number".
    const char* found = value.is_object()    ? "a dictionary"
                        : value.is_string()  ? "a string"
                        : value.is_boolean() ? "bool"
                                             : "number";
    throw JSONFields::typeMismatch(std::string("Expected to decode Array but found ") + found + " instead.");
}

// Both compared as optionals: absent equals absent and never a present value.
bool belongsTo(const Rule& rule, const std::optional<AppIdentity>& app,
               const std::optional<std::string>& domain) {
    return rule.isPlain() && rule.app == app && rule.domain == domain;
}

// Returns whether anything was erased; `removeExpired` passes this on, while the editors ignore
// it.
template <class T, class Predicate>
bool removeWhere(std::vector<T>& items, Predicate predicate) {
    return std::erase_if(items, predicate) > 0;
}

}  // namespace

nlohmann::ordered_json RuleSet::toJSON(const DateCoding& dates) const {
    using ordered = nlohmann::ordered_json;
    ordered out = ordered::object();
    ordered ruleArray = ordered::array();
    for (const auto& rule : rules) ruleArray.push_back(rule.toJSON(dates));
    out["rules"] = std::move(ruleArray);
    // The stored value is written as it is, so a present false flag appears in the text and stays
    // distinct from an absent one.
    if (blockNewApps) out["blockNewApps"] = *blockNewApps;
    if (enabledLists) out["enabledLists"] = *enabledLists;
    if (appLists) {
        ordered lists = ordered::array();
        for (const auto& entry : *appLists) lists.push_back(entry.toJSON());
        out["appLists"] = std::move(lists);
    }
    if (blockEverything) out["blockEverything"] = *blockEverything;
    return out;
}

RuleSet RuleSet::fromJSON(const json& value, const DateCoding& dates) {
    JSONFields::object(value, "RuleSet");
    RuleSet set;
    for (const auto& rule : array(JSONFields::required(value, "rules")))
        set.rules.push_back(Rule::fromJSON(rule, dates));
    set.blockNewApps = JSONFields::optionalBool(value, "blockNewApps");
    if (auto* lists = JSONFields::optional(value, "enabledLists")) {
        // Emplaced before the loop, so a present empty array reads back as an empty list rather
        // than absent; the same holds for "appLists".
        set.enabledLists.emplace();
        for (const auto& id : array(*lists)) set.enabledLists->push_back(JSONFields::string(id));
    }
    if (auto* lists = JSONFields::optional(value, "appLists")) {
        set.appLists.emplace();
        for (const auto& entry : array(*lists)) set.appLists->push_back(AppListRule::fromJSON(entry));
    }
    set.blockEverything = JSONFields::optionalBool(value, "blockEverything");
    return set;
}

RuleSet RuleSet::fromDecoding(std::string_view data) {
    // Uses the default date coding, which is the same one `encoded` uses through `toJSON`, so the
    // two round-trip.
    return fromJSON(JSONDocument::parse(data));
}

std::string RuleSet::encoded() const {
    return JSONWriting::text(toJSON());
}

RuleSet::Mode RuleSet::mode() const {
    // Checked first, so a set with both flags true reports `blockEverything`.
    if (blocksEverything()) return Mode::blockEverything;
    if (blocksNewApps()) return Mode::blockNewApps;
    return Mode::allow;
}

bool RuleSet::removeExpired(Date now) {
    return removeWhere(rules, [now](const Rule& rule) { return rule.isExpired(now); });
}

bool RuleSet::isListEnabled(std::string_view id, const std::optional<AppIdentity>& app) const {
    // App-specific checks never fall back to `enabledLists`. For example, a list id switched on
    // only for every app gives false when asked with any app.
    if (app) {
        return appLists && std::any_of(appLists->begin(), appLists->end(), [&](const AppListRule& entry) {
                   return entry.app == *app && entry.list == id;
               });
    }
    return enabledLists && std::find(enabledLists->begin(), enabledLists->end(), id) != enabledLists->end();
}

void RuleSet::setList(const std::string& id, bool enabled, const std::optional<AppIdentity>& app) {
    // Remove every copy, then append when enabling: the switch ends up once, at the end.
    auto update = [&](auto& field, auto entry) {
        // Works on a copy that starts empty when the field is absent, so switching on the first
        // list creates the field.
        auto items = field.value_or(std::decay_t<decltype(*field)>{});
        // `std::erase` removes every equal entry, so duplicates read from JSON collapse to at most
        // one.
        std::erase(items, entry);
        if (enabled) items.push_back(std::move(entry));
        if (items.empty()) {
            field.reset();
        } else {
            field = std::move(items);
        }
    };
    if (app) {
        update(appLists, AppListRule(*app, id));
    } else {
        update(enabledLists, id);
    }
}

void RuleSet::removeList(std::string_view id) {
    // The switch for every app goes through `setList`. The per-app entries are erased directly,
    // since `setList` handles only one app per call.
    setList(std::string(id), false, std::nullopt);
    if (appLists) {
        std::erase_if(*appLists, [&](const AppListRule& entry) { return entry.list == id; });
        if (appLists->empty()) appLists.reset();
    }
}

// Matches only app-wide plain rules, those without a domain; when several exist, the first in
// order is given.
std::optional<Rule> RuleSet::allowRule(const AppIdentity& app) const {
    for (const auto& rule : rules) {
        if (belongsTo(rule, app, std::nullopt) && rule.action == RuleAction::allow) return rule;
    }
    return std::nullopt;
}

void RuleSet::allow(const AppIdentity& app, Date now) {
    // Removes every plain rule of the app without a domain, block included, so allowing an app
    // replaces an earlier app-wide block; rules that have a domain are left alone.
    removeWhere(rules, [&](const Rule& rule) { return belongsTo(rule, app, std::nullopt); });
    rules.emplace_back(app, std::nullopt, std::nullopt, std::nullopt, std::nullopt, RuleAction::allow,
                       std::nullopt, now);
}

std::optional<Rule> RuleSet::blockRule(const std::optional<AppIdentity>& app,
                                       const std::optional<std::string>& domain) const {
    for (const auto& rule : rules) {
        if (belongsTo(rule, app, domain) && rule.action == RuleAction::block) return rule;
    }
    return std::nullopt;
}

void RuleSet::block(const std::optional<AppIdentity>& app, const std::optional<std::string>& domain,
                    std::optional<Date> expires, Date now) {
    // A plain block without app and domain would block every flow; that is the mode's job.
    if (!app && !domain) return;
    // Also removes the pair's plain allow and any earlier block, so a new expiry replaces the old
    // rule instead of adding a second one.
    removeWhere(rules, [&](const Rule& rule) { return belongsTo(rule, app, domain); });
    rules.emplace_back(app, std::nullopt, domain, std::nullopt, std::nullopt, RuleAction::block, expires,
                       now);
}

void RuleSet::unblock(const std::optional<AppIdentity>& app, const std::optional<std::string>& domain) {
    // Only blocks go; a plain allow of the same pair stays.
    removeWhere(rules, [&](const Rule& rule) {
        return belongsTo(rule, app, domain) && rule.action == RuleAction::block;
    });
}

std::optional<Rule> RuleSet::allowRule(const std::optional<AppIdentity>& app,
                                       const std::string& domain) const {
    // Wrapped so it compares as a present optional; a rule without a domain never matches.
    const std::optional<std::string> wanted(domain);
    for (const auto& rule : rules) {
        if (belongsTo(rule, app, wanted) && rule.action == RuleAction::allow) return rule;
    }
    return std::nullopt;
}

void RuleSet::allow(const std::optional<AppIdentity>& app, const std::string& domain, Date now) {
    // The early return keeps the existing rule and its creation date instead of refreshing it to
    // `now`.
    if (allowRule(app, domain)) return;
    const std::optional<std::string> wanted(domain);
    // Reached only when no plain allow exists, so this removes the pair's plain blocks, whatever
    // their expiry.
    removeWhere(rules, [&](const Rule& rule) { return belongsTo(rule, app, wanted); });
    rules.emplace_back(app, std::nullopt, domain, std::nullopt, std::nullopt, RuleAction::allow, std::nullopt,
                       now);
}

void RuleSet::disallow(const std::optional<AppIdentity>& app, const std::string& domain) {
    const std::optional<std::string> wanted(domain);
    // Plain blocks of the pair are left in place.
    removeWhere(rules, [&](const Rule& rule) {
        return belongsTo(rule, app, wanted) && rule.action == RuleAction::allow;
    });
}

}  // namespace tovrin
