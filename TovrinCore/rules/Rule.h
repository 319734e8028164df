#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "TovrinCore/rules/DateCoding.h"
#include "TovrinCore/rules/PortRange.h"
#include "TovrinCore/rules/RuleAction.h"
#include "TovrinCore/values/AppIdentity.h"
#include "TovrinCore/values/Date.h"
#include "TovrinCore/values/IPNetwork.h"
#include "TovrinCore/values/SipHasher.h"

namespace tovrin {

// One statement of the user's: allow or block an app, every app of a signer, or every app;
// optionally only towards a domain (and below it) or a network, only on some remote ports, and
// only until an instant. A rule is data only: RuleMatcher normalises and compares its condition.
struct Rule {
    std::optional<AppIdentity> app;
    std::optional<AppIdentity::Signer> signer;
    // As the user gave it; RuleMatcher normalises it.
    std::optional<std::string> domain;
    std::optional<IPNetwork> network;
    std::optional<PortRange> ports;
    RuleAction action;
    std::optional<Date> expires;
    std::optional<Date> created;

    // An app takes precedence over a signer and a domain over a network: the lesser one of each
    // pair is not stored. A rule read from JSON keeps both, so the matcher applies them again.
    Rule(std::optional<AppIdentity> app, std::optional<AppIdentity::Signer> signer,
         std::optional<std::string> domain, std::optional<IPNetwork> network, std::optional<PortRange> ports,
         RuleAction action, std::optional<Date> expires, std::optional<Date> created);

    // True from the expiry on (at the expiry itself too); never without one.
    bool isExpired(Date now) const { return expires && *expires <= now; }
    // No signer, network or ports: the only rules the rule-set editors touch.
    bool isPlain() const { return !signer && !network && !ports; }

    // The keys are the field names, written in field order; absent values are left out. Reading
    // requires "action", takes null as absent, ignores unknown keys and fails on any present key
    // that does not read.
    nlohmann::ordered_json toJSON(const DateCoding& dates = DateCoding::referenceSeconds()) const;
    static Rule fromJSON(const nlohmann::json& json,
                         const DateCoding& dates = DateCoding::referenceSeconds());

    // All eight fields, the dates included: rules that differ only in `created` are different.
    friend bool operator==(const Rule&, const Rule&) = default;
    friend void hashAppend(SipHasher& hasher, const Rule& rule);
};

}  // namespace tovrin
