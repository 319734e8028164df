/*
 * Turns the reply to a settings-changing control request into a ControlOutcome: done, refused with
 * one reason line, or notAllApplied with one line per rule the filter saved but did not apply.
 * ControlOutcome::of switches on the method and reads the reply; on a failure it builds candidate
 * reasons from a Reasons object, which sends follow-up questions through Ask. The first candidate
 * that yields a reason becomes the line, else a per-method fallback text. Methods not listed in
 * the switch are always done.
 */
#include "TovrinFilter/ControlOutcome.h"

#include <algorithm>
#include <cstdint>
#include <variant>

#include <nlohmann/json.hpp>

#include "TovrinCore/TovrinXPC.h"
#include "TovrinCore/organization/OrganizationPolicy.h"
#include "TovrinCore/values/DecodingError.h"

namespace tovrin {

namespace {

using Method = TovrinFilterXPC::Method;

// Gives none when the index is past the end or the value holds another type, so short or malformed
// replies read as absent instead of throwing.
template <class Value>
std::optional<Value> valueAt(std::span<const ControlValue> values, size_t index) {
    if (index >= values.size() || !std::holds_alternative<Value>(values[index])) return std::nullopt;
    return std::get<Value>(values[index]);
}

// What the filter told of the reasons a change can be refused; each question is asked once.
class Reasons {
  public:
    Reasons(const ControlOutcome::Ask& ask, const std::string& administrators)
        : ask_(ask), administrators_(administrators) {}

    // The refusal for this user's rights, when it may change nothing.
    std::optional<std::string> rights() {
        const auto reply = ask_(Method::mayChange);
        // No reply, or no bool at index 0, counts as permitted: a rights reason appears only when
        // the filter explicitly answers false.
        if (!reply || valueAt<bool>(*reply, 0).value_or(true)) return std::nullopt;
        return "this user may not change the filter's settings: only root and the members of the group \"" +
               administrators_ + "\" (TovrinAdministratorsGroup in the filter's Info.json) may";
    }

    // The organization's policy in force; none without one (or when it did not read).
    const std::optional<OrganizationPolicy>& policy() {
        // asked_ is set before asking, so a failed question or an unreadable policy is not asked
        // again; lockedRules calls policy() up to three times but sends one question.
        if (asked_) return policy_;
        asked_ = true;
        const auto reply = ask_(Method::organizationPolicy);
        const auto data = reply ? valueAt<ControlData>(*reply, 0) : std::nullopt;
        // Absent data means no policy is in force, so no policy-based reason can be given.
        if (!data || !*data) return policy_;
        try {
            // A JSON or decoding failure leaves policy_ empty, which silently drops every
            // policy-based reason.
            policy_ = OrganizationPolicy::fromJSON(nlohmann::json::parse(**data));
        } catch (const nlohmann::json::exception&) {
        } catch (const DecodingError&) {
        }
        return policy_;
    }

    // Gives a reason only when a policy exists and does not use the user's rules; blockEverything
    // chooses the wording.
    std::optional<std::string> lockedRules() {
        if (!policy() || policy()->usesUserRules()) return std::nullopt;
        return std::string(policy()->blockEverything
                               ? "the organization's policy blocks everything, so the user's rules do not apply"
                               : "the organization's policy does not let users set rules");
    }

    std::optional<std::string> requiredList(const std::string& id) {
        if (!policy()) return std::nullopt;
        const std::vector<std::string> required = policy()->requiredListIDs();
        if (std::find(required.begin(), required.end(), id) == required.end()) return std::nullopt;
        return "the organization's policy requires the list " + id + ", which its downloads keep";
    }

    std::optional<std::string> noPause() {
        if (!policy() || policy()->allowPause) return std::nullopt;
        return std::string("the organization's policy does not allow pausing");
    }

  private:
    // References into the caller's arguments: a Reasons must not outlive the call to
    // ControlOutcome::of that creates it.
    const ControlOutcome::Ask& ask_;
    const std::string& administrators_;
    bool asked_ = false;
    std::optional<OrganizationPolicy> policy_;
};

// The result always carries exactly one line: the reason when there is one, else the fallback.
ControlOutcome refused(std::optional<std::string> reason, std::string otherwise = "the filter refused the change") {
    return ControlOutcome{ControlOutcome::Kind::refused, {reason ? std::move(*reason) : std::move(otherwise)}};
}

// The first reason that holds.
template <class... Candidates>
std::optional<std::string> first(Candidates&&... candidates) {
    std::optional<std::string> found;
    ((found ? void() : void(found = candidates())), ...);
    return found;
}

ControlOutcome ofRules(std::span<const ControlValue> arguments, std::span<const ControlValue> reply,
                       Reasons& reasons) {
    // An absent code, or one setRulesResult does not map, is treated as a failure below.
    const auto code = valueAt<int64_t>(reply, 0);
    const auto result = code ? TovrinXPC::setRulesResult(*code) : std::nullopt;
    // The revision shown is the one the client sent as argument 1; 0 when it is missing.
    if (result == TovrinXPC::SetRulesResult::conflict) {
        return refused("the rules changed since revision " +
                       std::to_string(valueAt<uint64_t>(arguments, 1).value_or(0)) +
                       " (rules get gives the rules in force and their revision)");
    }
    if (result != TovrinXPC::SetRulesResult::saved) {
        return refused(first([&] { return reasons.rights(); }, [&] { return reasons.lockedRules(); }),
                       "the filter could not store the rules (its log says why)");
    }
    ControlOutcome outcome;
    const auto data = valueAt<ControlData>(reply, 2);
    // Reply index 2 holds the unapplied rules; parsing without exceptions turns invalid JSON into
    // a non-array, leaving the outcome done.
    const auto unapplied = data && *data ? nlohmann::json::parse(**data, nullptr, false) : nlohmann::json();
    if (!unapplied.is_array()) return outcome;
    for (const nlohmann::json& rule : unapplied) {
        // Only object entries count, so kind becomes notAllApplied only when at least one exists.
        // E.g. {"position":3,"description":"x","rule":{"a":1}} gives "rule 3 is saved but not
        // applied: x: {"a":1}"; a missing key prints null.
        if (!rule.is_object()) continue;
        const auto field = [&](const char* key) { return rule.contains(key) ? rule[key] : nlohmann::json(); };
        const nlohmann::json description = field("description");
        outcome.kind = ControlOutcome::Kind::notAllApplied;
        outcome.lines.push_back("rule " + field("position").dump() + " is saved but not applied: " +
                                (description.is_string() ? description.get<std::string>() : description.dump()) +
                                ": " + field("rule").dump());
    }
    return outcome;
}

}  // namespace

ControlOutcome ControlOutcome::of(Method method, std::span<const ControlValue> arguments,
                                  std::span<const ControlValue> reply, const Ask& ask,
                                  const std::string& administrators) {
    Reasons reasons(ask, administrators);
    const auto rights = [&] { return reasons.rights(); };
    switch (method) {
        case Method::setRules:
        case Method::setRulesNamingUnapplied:
            return ofRules(arguments, reply, reasons);
        case Method::setProfiles:
            // A missing success flag counts as failure.
            if (valueAt<bool>(reply, 0).value_or(false)) return {};
            return refused(first(rights, [&] { return reasons.lockedRules(); }),
                           "the filter could not store the profiles (its log says why)");
        case Method::installBlocklist: {
            // A missing code reads as -1, a failure; -2 is the list limit and needs no follow-up
            // question.
            const int64_t result = valueAt<int64_t>(reply, 0).value_or(-1);
            if (result >= 0) return {};
            const std::string id = valueAt<std::string>(arguments, 0).value_or("");
            if (result == -2) {
                return refused("the filter holds as many lists as it loads (8), counting the organization's lists "
                               "still to come: remove one first (lists remove ID)");
            }
            return refused(first(rights, [&] { return reasons.requiredList(id); }),
                           "the filter did not store the list: this user has two list installs under way, or it "
                           "could not be written (the filter's log says which)");
        }
        case Method::removeBlocklist: {
            // The reply is not read: the outcome rests only on whether a rights or required-list
            // reason holds.
            const std::string id = valueAt<std::string>(arguments, 0).value_or("");
            const auto reason = first(rights, [&] { return reasons.requiredList(id); });
            return reason ? refused(reason) : ControlOutcome{};
        }
        case Method::setRetentionDays:
        case Method::resetTraffic: {
            const auto reason = rights();
            return reason ? refused(reason) : ControlOutcome{};
        }
        case Method::pauseFiltering: {
            // Anyone may resume; only a positive duration pauses.
            if (!(valueAt<double>(arguments, 0).value_or(0) > 0)) return {};
            const auto reason = first(rights, [&] { return reasons.noPause(); });
            return reason ? refused(reason) : ControlOutcome{};
        }
        default:
            return {};
    }
}

}  // namespace tovrin
