/*
 * Checks RuleResolution::decide, which returns an action and a rule index for one flow from an
 * ordered list of matcher entries, or nothing when no rule matches. Each table case is written as
 * compact Spec and Flow values. The helpers turn these into Entry objects and an optional parsed
 * address before calling decide. The cases pin down how rule order and the narrowness of
 * conditions combine, including which index is reported when a rule is overridden.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TovrinCore/rules/RuleResolution.h"

namespace tovrin {
namespace {

using Entry = RuleResolution::Entry;
using Result = RuleResolution::Result;

// kApp and kOther share the signer kTeam, so a signer rule matches both of them while an app rule
// matches only one.
const AppIdentity::Signer kTeam = AppIdentity::Signer::team("TEAM1");
const AppIdentity kApp(kTeam, "com.example.app");
const AppIdentity kOther(kTeam, "com.example.other");
constexpr auto kAllow = RuleAction::allow;
constexpr auto kBlock = RuleAction::block;

// Brace initialisation follows the field order, so {kAllow, {}, kTeam} is an allow for the signer
// kTeam, and {kBlock, kApp, {}, "example.com", {}, 443} also names a domain and a single port.
struct Spec {
    RuleAction action;
    std::optional<AppIdentity> app = std::nullopt;
    std::optional<AppIdentity::Signer> signer = std::nullopt;
    std::optional<std::string> domain = std::nullopt;
    std::optional<std::string> network = std::nullopt;
    std::optional<uint16_t> port = std::nullopt;
};

// Builds the Rule with no expiry and no creation date, parses the optional network text and widens
// a single port into a one-port range, then pairs the compiled matcher with the spec's action.
Entry entry(const Spec& spec) {
    std::optional<IPNetwork> network;
    if (spec.network) network = IPNetwork::fromText(*spec.network);
    std::optional<PortRange> ports;
    if (spec.port) ports = PortRange(*spec.port);
    const Rule rule(spec.app, spec.signer, spec.domain, network, ports, spec.action, std::nullopt,
                    std::nullopt);
    // The matcher is dereferenced without a check, so every spec in the table has to compile into
    // one.
    return Entry{*RuleMatcher::fromRule(rule), spec.action};
}

// Fields in order are app, domain, address text and port; a case that leaves address or port out
// passes them to decide as absent.
struct Flow {
    std::optional<AppIdentity> app;
    std::optional<std::string> domain;
    std::optional<std::string> address = std::nullopt;
    std::optional<uint16_t> port = std::nullopt;
};

// Entries keep the spec order, which the expected indices refer to, and the address is parsed only
// when one is given.
std::optional<Result> decide(const std::vector<Spec>& specs, const Flow& flow) {
    std::vector<Entry> entries;
    for (const auto& spec : specs) entries.push_back(entry(spec));
    std::optional<IPAddress> address;
    if (flow.address) address = IPAddress::fromText(*flow.address);
    return RuleResolution::decide(entries, flow.app, flow.domain, address, flow.port);
}

TEST(RuleResolution, Precedence) {
    const std::optional<Result> none;
    const struct {
        std::string name;
        std::vector<Spec> rules;
        Flow flow;
        std::optional<Result> expected;
    } cases[] = {
        {"empty list", {}, {kApp, "example.com"}, none},
        {"nothing matches", {{kBlock, kOther}, {kAllow, {}, {}, "other.com"}}, {kApp, "example.com"}, none},
        {"first of matching allows",
         {{kAllow, {}, {}, "other.com"}, {kAllow, kApp}, {kAllow, {}, kTeam}},
         {kApp, "example.com"},
         Result{kAllow, 1}},
        {"first of matching blocks",
         {{kBlock, {}, kTeam}, {kBlock, kApp}},
         {kApp, "x.com"},
         Result{kBlock, 0}},
        {"equal conditions, block first",
         {{kBlock, kApp}, {kAllow, kApp}},
         {kApp, "x.com"},
         Result{kBlock, 0}},
        {"equal conditions, allow first",
         {{kAllow, kApp}, {kBlock, kApp}},
         {kApp, "x.com"},
         Result{kBlock, 1}},
        {"narrower allow carves out an exception",
         {{kBlock, kApp}, {kAllow, kApp, {}, "example.com"}},
         {kApp, "www.example.com"},
         Result{kAllow, 1}},
        {"exception does not reach other domains",
         {{kBlock, kApp}, {kAllow, kApp, {}, "example.com"}},
         {kApp, "other.com"},
         Result{kBlock, 0}},
        {"allow on a port only when the flow is on it",
         {{kBlock, kApp, {}, "example.com"}, {kAllow, kApp, {}, "example.com", {}, 443}},
         {kApp, "example.com", {}, 443},
         Result{kAllow, 1}},
        {"allow on a port, flow on another",
         {{kBlock, kApp, {}, "example.com"}, {kAllow, kApp, {}, "example.com", {}, 443}},
         {kApp, "example.com", {}, 80},
         Result{kBlock, 0}},
        {"allow on a port, flow without port",
         {{kBlock, kApp, {}, "example.com"}, {kAllow, kApp, {}, "example.com", {}, 443}},
         {kApp, "example.com"},
         Result{kBlock, 0}},
        {"broader allow does not override",
         {{kAllow, {}, {}, "example.com"}, {kBlock, kApp, {}, "example.com"}},
         {kApp, "example.com"},
         Result{kBlock, 1}},
        {"signer block, allow for one of its apps",
         {{kBlock, {}, kTeam, "example.com"}, {kAllow, kApp, {}, "example.com"}},
         {kApp, "example.com"},
         Result{kAllow, 1}},
        {"signer block applies to the signer's other apps",
         {{kBlock, {}, kTeam, "example.com"}, {kAllow, kApp, {}, "example.com"}},
         {kOther, "example.com"},
         Result{kBlock, 0}},
        {"narrower block beats a broader allow",
         {{kBlock, {}, {}, "example.com"},
          {kAllow, kApp, {}, "example.com"},
          {kBlock, kApp, {}, "example.com", {}, 443}},
         {kApp, "example.com", {}, 443},
         Result{kBlock, 2}},
        {"second block stands when the first is overridden",
         {{kBlock, kApp}, {kAllow, kApp, {}, "example.com"}, {kBlock, {}, {}, "www.example.com"}},
         {kApp, "www.example.com"},
         Result{kBlock, 2}},
        {"a domain never lies inside a network",
         {{kBlock, kApp, {}, {}, "10.0.0.0/8"}, {kAllow, kApp, {}, "example.com"}},
         {kApp, "example.com", "10.1.2.3"},
         Result{kBlock, 0}},
        {"the first matching allow is named, not the overriding one",
         {{kAllow, {}, {}, "example.com"}, {kBlock, kApp}, {kAllow, kApp, {}, "example.com"}},
         {kApp, "example.com"},
         Result{kAllow, 0}},
    };
    // Every case runs even after a failure, and the message names the case and what decide
    // returned, as action word and index or as none.
    for (const auto& c : cases) {
        const auto result = decide(c.rules, c.flow);
        EXPECT_EQ(result, c.expected)
            << c.name << ": got "
            << (result
                    ? std::string(RuleActions::word(result->action)) + " at " + std::to_string(result->index)
                    : "none");
    }
}

}  // namespace
}  // namespace tovrin
