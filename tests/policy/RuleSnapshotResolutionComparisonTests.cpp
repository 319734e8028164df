/*
 * Checks RuleSnapshot's compiled index against RuleResolution on random rule sets. For each of 250
 * seeds a Generator draws 1 to 24 rules and then 120 flows. The snapshot compiles all the rules,
 * with nothing else enabled. RuleResolution gets only the rules RuleMatcher can build. The first
 * flow where the two disagree ends the run, reporting the seed, the flow and every rule as JSON.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "TovrinCore/policy/RuleSnapshot.h"
#include "TovrinCore/rules/RuleResolution.h"
#include "tests/policy/SnapshotFixtures.h"

namespace tovrin {
namespace {

using namespace test;

// The compiled index sorts rules into tries and conditionals and decides with bit masks; rule
// resolution compares every matching pair of rules in the plainest way. Without a policy, lists
// or a blocking mode, both must give every flow the same action. The pools are small and nested
// (domains below domains, networks inside networks, ports inside ports, apps of shared signers)
// so that random rule sets often overlap, override and tie.
class Generator {
  public:
    // mt19937 gives the same sequence for a seed, so with the same standard library a failing seed
    // rebuilds the same rules and flows.
    explicit Generator(uint32_t seed) : random_(seed) {}

    std::vector<Rule> ruleSet() {
        std::vector<Rule> rules;
        const int count = pick(1, 24);
        for (int i = 0; i < count; ++i) rules.push_back(rule());
        return rules;
    }

    // Each part is present at random: the app in 5 of 6 draws, host and address in 3 of 4 each,
    // port in 4 of 5, so flows lacking parts are common.
    FlowCase flow() {
        FlowCase flow;
        if (pick(0, 5) > 0) flow.app = apps()[pick(0, static_cast<int>(apps().size()) - 1)];
        if (pick(0, 3) > 0) flow.host = oneOf(hosts());
        if (pick(0, 3) > 0) flow.address = oneOf(addresses());
        // Ports sit in a text pool so oneOf can draw them; stoi turns the draw back into a number.
        if (pick(0, 4) > 0) flow.port = static_cast<uint16_t>(std::stoi(oneOf(flowPorts())));
        return flow;
    }

  private:
    // Mail and chat share team TEAMA00001, Safari and Music share Apple's signer, and the two
    // mails differ only by team, so signer rules cover several apps.
    static const std::vector<AppIdentity>& apps() {
        static const std::vector<AppIdentity> pool = {teamApp("com.example.mail", "TEAMA00001"),
                                                      teamApp("com.example.chat", "TEAMA00001"),
                                                      teamApp("com.example.mail", "TEAMB00002"),
                                                      appleApp("com.apple.Safari"),
                                                      appleApp("com.apple.Music"),
                                                      pathApp("/usr/local/bin/fetch")};
        return pool;
    }
    static const std::vector<std::string>& ruleDomains() {
        // "com" sits above every .com host. "EXAMPLE.com." differs from example.com only in case
        // and a trailing dot, so both paths must treat that spelling alike.
        static const std::vector<std::string> pool = {
            "com",         "example.com",   "a.example.com", "b.a.example.com",
            "example.org", "x.example.org", "EXAMPLE.com."};
        return pool;
    }
    static const std::vector<std::string>& hosts() {
        // c.b.a.example.com and z.example.com lie below rule domains without being one; other.net
        // matches no rule domain.
        static const std::vector<std::string> pool = {"example.com",       "a.example.com", "b.a.example.com",
                                                      "c.b.a.example.com", "z.example.com", "example.org",
                                                      "x.example.org",     "other.net",     "com"};
        return pool;
    }
    static const std::vector<std::string>& networks() {
        static const std::vector<std::string> pool = {"10.0.0.0/8",  "10.1.0.0/16",    "10.1.2.0/24",
                                                      "10.1.2.3/32", "192.168.0.0/16", "0.0.0.0/0",
                                                      "fd00::/8",    "fd00:1::/32"};
        return pool;
    }
    static const std::vector<std::string>& addresses() {
        static const std::vector<std::string> pool = {"10.1.2.3", "10.1.9.9",  "10.2.0.1",  "192.168.1.1",
                                                      "11.0.0.1", "fd00:1::5", "fd00:2::5", "2001:db8::1"};
        return pool;
    }
    static const std::vector<std::string>& flowPorts() {
        // 80 and 443 hit the one-port rules and 1-1024. 450 falls in 400-500 and 1-1024, 25 only
        // in 1-1024, and 8080 in no range.
        static const std::vector<std::string> pool = {"80", "443", "450", "8080", "25"};
        return pool;
    }

    // The scope is every app in 2 of 5 draws, a pool app's signer in 1, and an app in 2. The
    // destination is anywhere in 2 of 6, a domain in 3 and a network in 1, so a rule never has
    // both. Half the rules carry one of the four port ranges.
    Rule rule() {
        RuleSpec spec;
        spec.action = pick(0, 1) ? RuleAction::allow : RuleAction::block;
        switch (pick(0, 4)) {
            case 0:
            case 1:
                break;
            case 2:
                spec.signer = apps()[pick(0, static_cast<int>(apps().size()) - 1)].signer;
                break;
            default:
                spec.app = apps()[pick(0, static_cast<int>(apps().size()) - 1)];
                break;
        }
        switch (pick(0, 5)) {
            case 0:
            case 1:
                break;
            case 2:
            case 3:
            case 4:
                spec.domain = oneOf(ruleDomains());
                break;
            default:
                spec.network = oneOf(networks());
                break;
        }
        switch (pick(0, 7)) {
            case 0:
                spec.ports = std::pair{80, 80};
                break;
            case 1:
                spec.ports = std::pair{443, 443};
                break;
            case 2:
                spec.ports = std::pair{1, 1024};
                break;
            case 3:
                spec.ports = std::pair{400, 500};
                break;
            default:
                break;
        }
        return spec.rule();
    }

    // Both ends are inclusive: pick(0, 4) yields 0 to 4.
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    // Returns a reference into a static pool, so it stays valid after the call.
    const std::string& oneOf(const std::vector<std::string>& pool) {
        return pool[pick(0, static_cast<int>(pool.size()) - 1)];
    }

    std::mt19937 random_;
};

// One rule per line, as JSON, for the failure message.
std::string describe(const std::vector<Rule>& rules) {
    std::ostringstream out;
    for (const Rule& rule : rules) out << "  " << rule.toJSON().dump() << "\n";
    return out.str();
}

TEST(RuleSnapshotResolutionComparison, CompiledIndexAgreesWithRuleResolution) {
    int decided = 0;
    int byRules = 0;
    for (uint32_t seed = 1; seed <= 250; ++seed) {
        Generator generator(seed);
        const std::vector<Rule> rules = generator.ruleSet();
        std::vector<RuleResolution::Entry> entries;
        for (const Rule& rule : rules) {
            // Rules RuleMatcher cannot build are left out of resolution but still reach the
            // snapshot below.
            if (auto matcher = RuleMatcher::fromRule(rule)) entries.push_back({*matcher, rule.action});
        }
        // Compiled from the same rules, with the other inputs empty or false.
        const RuleSnapshot snapshot(rules, {}, {}, {}, false, false);
        for (int i = 0; i < 120; ++i) {
            const FlowCase flow = generator.flow();
            const auto address = flow.parsedAddress();
            const auto resolved = RuleResolution::decide(entries, flow.app, flow.host, address, flow.port);
            const Decision decision = snapshot.decide(flow.app, flow.host, address, flow.port);
            ++decided;
            if (resolved) ++byRules;
            // With no resolving rule, the snapshot must reach the default allow.
            const RuleAction expected = resolved ? resolved->action : RuleAction::allow;
            const bool sameAction = decision.action == expected;
            // Where no rule matches, no rule may be named as the reason either.
            const bool sameSource =
                resolved.has_value() == (decision.reason.kind != Decision::Reason::Kind::defaultAllow);
            // At the first mismatch it reports the seed, the flow, both outcomes and all the
            // rules, so the case can be rebuilt from the seed.
            if (!sameAction || !sameSource) {
                ADD_FAILURE() << "seed " << seed << ", " << flow.describe() << ": decide gave " << decision
                              << ", resolution gave "
                              << (resolved ? std::string(RuleActions::word(resolved->action)) + " by rule " +
                                                 std::to_string(resolved->index)
                                           : std::string("no rule"))
                              << "\nrules:\n"
                              << describe(rules);
                // Leaves the whole test, which also skips the share check at the end.
                return;
            }
        }
    }
    // The pools must make rules decide a good share of the flows, or the comparison says little.
    EXPECT_GT(byRules, decided / 3);
}

}  // namespace
}  // namespace tovrin
