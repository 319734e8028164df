// Reads arbitrary bytes as a rule list over a small universe in which conditions nest and overlap
// (app scopes, nested domains and networks, port ranges stored either way round, expiries and
// creation dates) and analyses it with or without an organization policy, as the input chooses.
// The analysis must not fail, must report only rules of its input, must name one to five rules in
// a limited finding, and must give back its own cleaned list when that list is analysed again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "TovrinCore/rules/RuleAnalyzer.h"
#include "TovrinCore/rules/RuleMatcher.h"
#include "TovrinCore/values/AppIdentitySet.h"

namespace {

using namespace tovrin;

constexpr Date now = 1000;

// The universe, built once: building it for every rule cost more than a small analysis.
struct Universe {
    const AppIdentity::Signer team = AppIdentity::Signer::team("TEAM1");
    const std::optional<AppIdentity> apps[4] = {std::nullopt, AppIdentity(team, "com.example.a"),
                                                AppIdentity(team, "com.example.b"),
                                                AppIdentity(AppIdentity::Signer::apple(), "com.apple.c")};
    const std::optional<AppIdentity::Signer> signers[4] = {std::nullopt, team, AppIdentity::Signer::apple(),
                                                           AppIdentity::Signer::unverified()};
    const std::optional<std::string> domains[8] = {std::nullopt,     "example.com",     "a.example.com",
                                                   "B.example.com.", "x.a.example.com", "1.2.3.4",
                                                   "other.org",      "bad domain"};
    std::optional<IPNetwork> networks[8];
    const std::optional<Date> dates[8] = {std::nullopt, now - 1, now, now + 1, 1, 2, std::nullopt, now + 100};

    Universe() {
        const char* const texts[] = {"10.0.0.0/8", "10.1.0.0/16", "10.1.2.0/24", "11.0.0.0/8",
                                     "fd00::/8",   "::/0",        "0.0.0.0/0"};
        for (size_t i = 0; i < 7; ++i) networks[i + 1] = IPNetwork::fromText(texts[i]);
    }
};

Rule ruleFrom(const uint8_t* b) {
    static const Universe u;
    const auto& apps = u.apps;
    const auto& signers = u.signers;
    const auto& domains = u.domains;
    const auto& dates = u.dates;
    const std::optional<IPNetwork>& network = u.networks[(b[2] >> 3) & 7];
    std::optional<PortRange> ports;
    if (b[0] & 2) {
        // Read as stored, so that an upside-down range (covering no port) can appear too.
        ports = PortRange::fromJSON({{"lower", (b[3] % 8) * 100}, {"upper", (b[4] % 8) * 100 + (b[0] >> 4)}});
    }
    Rule rule(apps[b[1] & 3], signers[(b[1] >> 2) & 3], domains[b[2] & 7], network, ports,
              (b[0] & 1) ? RuleAction::block : RuleAction::allow, dates[b[5] & 7], dates[(b[5] >> 3) & 7]);
    // Stored rules may carry both members of a precedence pair.
    if (b[1] & 0x10) rule.signer = signers[(b[1] >> 5) & 3];
    if (b[2] & 0x40) rule.network = network;
    return rule;
}

void check(const std::vector<Rule>& rules, const std::optional<OrganizationPolicy>& policy,
           const AppIdentitySet& protectedApps) {
    const RuleReport report = RuleAnalyzer::analyze(rules, policy, protectedApps, now);
    const auto inInput = [&](const Rule& rule) {
        for (const auto& r : rules) {
            if (r == rule) return true;
        }
        return false;
    };
    for (const auto& finding : report.findings) {
        if (!inInput(finding.rule)) std::abort();
        if (const auto* limited = std::get_if<RuleFinding::Limited>(&finding.kind)) {
            if (limited->by.empty() || limited->by.size() > 5) std::abort();
        }
    }
    // Analysing its own cleaned list changes nothing more; a list it left whole is that list again.
    if (report.rules != rules &&
        RuleAnalyzer::analyze(report.rules, policy, protectedApps, now).rules != report.rules) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Sixteen rules of this small universe already nest, overlap and repeat in every way; more
    // only slow each run down (the limit of 64 conditionals has its own unit tests).
    constexpr size_t bytesPerRule = 6;
    constexpr size_t maxRules = 16;
    std::vector<Rule> rules;
    for (size_t at = 0; at + bytesPerRule <= size && rules.size() < maxRules; at += bytesPerRule) {
        rules.push_back(ruleFrom(data + at));
    }

    // The bytes after the last whole rule choose the policy: none, one that lets user rules
    // apply, or one that locks them out.
    const size_t tail = size % bytesPerRule;

    std::optional<OrganizationPolicy> policy;
    if (tail % 3 != 0) {
        policy.emplace();
        policy->blockedDomains = {"A.example.com", "other.org"};
        policy->allowedDomains = {"example.com"};
        policy->blockedApps = {"com.example.b"};
        policy->allowUserRules = tail % 3 == 1;
    }
    static const AppIdentitySet protectedApps = {AppIdentity(AppIdentity::Signer::apple(), "com.apple.c")};
    check(rules, policy, protectedApps);

    // Every exception built for a pair of rules has the intersection of their conditions.
    for (size_t i = 0; i + 1 < rules.size(); ++i) {
        const auto exception = RuleAnalyzer::exception(rules[i], rules[i + 1], now);
        if (!exception) continue;
        const auto a = RuleMatcher::fromRule(rules[i]);
        const auto b = RuleMatcher::fromRule(rules[i + 1]);
        if (!a || !b || RuleMatcher::fromRule(*exception) != a->intersection(*b)) std::abort();
    }
    return 0;
}
