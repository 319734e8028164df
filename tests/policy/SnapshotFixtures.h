/*
 * Builds the values the snapshot and filter state tests compare, so that case tables stay short.
 * RuleSpec turns optional fields into a Rule; rules() converts a whole table. compileScenario
 * builds a RuleSet from a SnapshotScenario's fields, then wraps it with the compiled blocklists,
 * protected apps, own apps and optional policy into one shared const RuleSnapshot. FlowCase
 * carries one flow's inputs and expected Decision, and the Decision stream operator makes failed
 * comparisons print readably.
 */
#pragma once

// Small builders for rule sets, policies and flows, shared by the snapshot and filter state tests.

// The tables name only the fields of a case that matter, by designated initializers; every other
// field keeps its default on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "TovrinCore/organization/OrganizationPolicy.h"
#include "TovrinCore/policy/Blocklist.h"
#include "TovrinCore/policy/Decision.h"
#include "TovrinCore/policy/RuleSnapshot.h"
#include "TovrinCore/rules/PortRange.h"
#include "TovrinCore/rules/Rule.h"
#include "TovrinCore/rules/RuleAction.h"
#include "TovrinCore/rules/RuleSet.h"
#include "TovrinCore/values/AppIdentity.h"
#include "TovrinCore/values/IPAddress.h"
#include "TovrinCore/values/IPNetwork.h"

namespace tovrin::test {

// Tests that leave out the team all share one team signer, so only the identifier tells their apps
// apart.
inline AppIdentity teamApp(std::string identifier, std::string team = "TEAM000001") {
    return AppIdentity(AppIdentity::Signer::team(std::move(team)), std::move(identifier));
}
inline AppIdentity appleApp(std::string identifier) {
    return AppIdentity(AppIdentity::Signer::apple(), std::move(identifier));
}
inline AppIdentity pathApp(std::string path) {
    return AppIdentity(AppIdentity::Signer::unverified(), std::move(path));
}

// A rule written field by field; absent fields cover everything of their kind.
struct RuleSpec {
    RuleAction action = RuleAction::block;
    std::optional<AppIdentity> app;
    std::optional<AppIdentity::Signer> signer;
    std::optional<std::string> domain;
    std::optional<std::string> network;
    std::optional<std::pair<uint16_t, uint16_t>> ports;
    std::optional<Date> expires;

    // An absent network or port pair stays nullopt, so the rule matches every network or port. A
    // pair such as {80, 443} goes to PortRange::make as first and last. The final Rule argument is
    // always nullopt here.
    Rule rule() const {
        std::optional<IPNetwork> parsed;
        if (network) parsed = IPNetwork::fromText(*network);
        std::optional<PortRange> range;
        if (ports) range = PortRange::make(ports->first, ports->second);
        return Rule(app, signer, domain, parsed, range, action, expires, std::nullopt);
    }
};

// Keeps the specs' order, and an empty table gives an empty vector.
inline std::vector<Rule> rules(const std::vector<RuleSpec>& specs) {
    std::vector<Rule> out;
    for (const auto& spec : specs) out.push_back(spec.rule());
    return out;
}

inline Decision allowed(Decision::Reason::Kind kind) {
    return Decision{RuleAction::allow, Decision::Reason(kind)};
}
inline Decision blocked(Decision::Reason::Kind kind) {
    return Decision{RuleAction::block, Decision::Reason(kind)};
}
// For decisions that blame a blocklist: the expected reason also carries the list's id.
inline Decision blockedByList(std::string_view id) {
    return Decision{RuleAction::block, Decision::Reason::blocklist(id)};
}

// Starts from a default-constructed policy and applies one edit. A plain function pointer takes
// only lambdas that capture nothing.
inline OrganizationPolicy policyWith(void (*edit)(OrganizationPolicy&)) {
    OrganizationPolicy policy;
    edit(policy);
    return policy;
}

// One snapshot, by what it is compiled from, and the flows a test asks it about.
template <class Flow>
struct SnapshotScenario {
    std::string name;
    std::vector<RuleSpec> rules;
    // These two flags are handed straight to the RuleSet constructor.
    bool blockNewApps = false;
    bool blockEverything = false;
    std::vector<std::string> enabledLists;
    std::vector<Blocklist> lists;
    std::optional<OrganizationPolicy> policy;
    std::vector<AppIdentity> protectedApps;
    std::vector<AppIdentity> ownApps;
    std::vector<Flow> flows;
};

template <class Flow>
std::shared_ptr<const RuleSnapshot> compileScenario(const SnapshotScenario<Flow>& scenario) {
    // An empty enabledLists is passed as nullopt, not as an empty list.
    RuleSet ruleSet(rules(scenario.rules), scenario.blockNewApps,
                    scenario.enabledLists.empty() ? std::nullopt : std::optional(scenario.enabledLists),
                    std::nullopt, scenario.blockEverything);
    // The snapshot is built const and shared, as the code under test receives it. Blocklists are
    // compiled from scenario.lists, and policy passes through as given.
    return std::make_shared<const RuleSnapshot>(
        ruleSet, std::make_shared<const CompiledBlocklists>(scenario.lists),
        AppIdentitySet(scenario.protectedApps.begin(), scenario.protectedApps.end()),
        AppIdentitySet(scenario.ownApps.begin(), scenario.ownApps.end()), scenario.policy);
}

// One flow and the decision it must get.
struct FlowCase {
    std::optional<AppIdentity> app;
    std::optional<std::string> host;
    std::optional<std::string> address;
    std::optional<uint16_t> port;
    Decision expected;

    // With no address text this gives nullopt. Otherwise it gives whatever IPAddress::fromText
    // returns for the text.
    std::optional<IPAddress> parsedAddress() const {
        return address ? IPAddress::fromText(*address) : std::optional<IPAddress>();
    }
    // Labels a case in failure messages. An app-less flow to host a.example on port 443 reads
    // "app=none host=a.example address=none port=443".
    std::string describe() const {
        std::string text = "app=" + (app ? app->storageKey() : std::string("none"));
        text += " host=" + host.value_or("none");
        text += " address=" + address.value_or("none");
        text += " port=" + (port ? std::to_string(*port) : std::string("none"));
        return text;
    }
};

}  // namespace tovrin::test

namespace tovrin {

// Prints the action word and reason name joined by "/". A blocklist reason also prints its list id
// in parentheses.
inline std::ostream& operator<<(std::ostream& out, const Decision& decision) {
    out << RuleActions::word(decision.action) << "/" << decision.reason.name();
    if (decision.reason.kind == Decision::Reason::Kind::blocklist)
        out << "(" << decision.reason.listID.view() << ")";
    return out;
}

}  // namespace tovrin
