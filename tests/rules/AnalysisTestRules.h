/*
 * Test helpers that build Rule values from a RuleSpec filled in with designated initializers, plus
 * gtest-style PrintTo overloads for failure messages. makeRule turns the text and number fields of
 * the spec into the value types Rule takes, and allow and block fix the action. The printers
 * render rules through their JSON form.
 */
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "TovrinCore/rules/Rule.h"
#include "TovrinCore/rules/RuleFinding.h"
#include "TovrinCore/values/AppIdentity.h"
#include "TovrinCore/values/IPNetwork.h"

namespace tovrin::test {

// The condition and dates of a test rule, written with designated initializers.
struct RuleSpec {
    std::optional<AppIdentity> app = std::nullopt;
    std::optional<AppIdentity::Signer> signer = std::nullopt;
    std::optional<std::string> domain = std::nullopt;
    // Kept as text so tests can write network literals; makeRule parses it.
    std::optional<std::string> network = std::nullopt;
    // The first and second ports are passed in that order to PortRange::make.
    std::optional<std::pair<uint16_t, uint16_t>> ports = std::nullopt;
    std::optional<Date> expires = std::nullopt;
    std::optional<Date> created = std::nullopt;
};

inline Rule makeRule(RuleAction action, const RuleSpec& spec) {
    std::optional<IPNetwork> network;
    // The parsed optional is dereferenced directly, so tests are expected to supply network text
    // that parses.
    if (spec.network) network = *IPNetwork::fromText(*spec.network);
    std::optional<PortRange> ports;
    if (spec.ports) ports = *PortRange::make(spec.ports->first, spec.ports->second);
    // Arguments follow Rule's constructor order, with the action placed between ports and the
    // dates.
    return Rule(spec.app, spec.signer, spec.domain, network, ports, action, spec.expires, spec.created);
}
inline Rule allow(const RuleSpec& spec) {
    return makeRule(RuleAction::allow, spec);
}
inline Rule block(const RuleSpec& spec) {
    return makeRule(RuleAction::block, spec);
}

inline AppIdentity teamApp(const std::string& team, const std::string& id) {
    return AppIdentity(AppIdentity::Signer::team(team), id);
}

// A numbered name such as "d7.example", built by appending (a prefix literal added to a temporary
// string trips a false warning of the compiler).
inline std::string numbered(std::string_view prefix, size_t number, std::string_view suffix = {}) {
    // With the default empty suffix, numbered("app", 3) yields "app3".
    std::string text(prefix);
    text += std::to_string(number);
    text += suffix;
    return text;
}

// The JSON dump gives a compact one-line form of every field of the rule.
inline std::string describe(const Rule& rule) {
    return rule.toJSON().dump();
}

}  // namespace tovrin::test

namespace tovrin {

// Readable failure messages for findings.
inline void PrintTo(const Rule& rule, std::ostream* out) {
    *out << test::describe(rule);
}

inline void PrintTo(const RuleFinding& finding, std::ostream* out) {
    // Indexed by finding.kind.index(), so the order must match the alternatives of the kind
    // variant, and each new alternative needs a name here.
    static const char* const names[] = {"superseded",    "exception", "limited", "redundant",
                                        "contradiction", "duplicate", "invalid", "overruledByOrganization",
                                        "protectedApp",  "notApplied"};
    *out << names[finding.kind.index()] << " " << test::describe(finding.rule);
    // Only kinds that carry related rules add them after the name; the others print just the name
    // and the rule.
    std::visit(
        [&](const auto& kind) {
            using K = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<K, RuleFinding::Superseded>)
                *out << " by " << test::describe(kind.by);
            if constexpr (std::is_same_v<K, RuleFinding::Exception>)
                *out << " to " << test::describe(kind.to);
            if constexpr (std::is_same_v<K, RuleFinding::Redundant>) {
                *out << " coveredBy " << test::describe(kind.coveredBy);
            }
            if constexpr (std::is_same_v<K, RuleFinding::Contradiction>) {
                *out << " with " << test::describe(kind.with);
            }
            if constexpr (std::is_same_v<K, RuleFinding::Limited>) {
                // Limited holds several rules, and each is printed with its own "by".
                for (const auto& rule : kind.by) *out << " by " << test::describe(rule);
            }
        },
        finding.kind);
}

}  // namespace tovrin
