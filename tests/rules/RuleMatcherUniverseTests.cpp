// Checks the matcher's comparisons against brute force: over a small finite universe of apps,
// hosts, addresses and ports, the flows a condition covers are enumerated with a reference
// predicate written here from the rule alone, and every claim of isSubset and overlaps is held
// against those flow sets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TovrinCore/rules/RuleMatcher.h"

namespace tovrin {
namespace {

// Two apps per signer, so each signer-scoped rule covers exactly two of the four apps.
const AppIdentity::Signer kTeam1 = AppIdentity::Signer::team("TEAM1");
const AppIdentity::Signer kTeam2 = AppIdentity::Signer::team("TEAM2");
const AppIdentity kA1(kTeam1, "com.one.a");
const AppIdentity kA2(kTeam1, "com.one.b");
const AppIdentity kB1(kTeam2, "com.two.a");
const AppIdentity kB2(kTeam2, "com.two.b");  // named by no rule

// One input to `matches`; nullopt stands for an absent field, as in a flow without a host or port.
struct Flow {
    std::optional<AppIdentity> app;
    std::optional<std::string> host;
    std::optional<IPAddress> address;
    std::optional<uint16_t> port;
};

// Cartesian product of 5 apps, 7 hosts, 7 addresses and 6 ports, giving 1470 flows. Hosts include
// a subdomain two levels deep and the lookalike "notexample.com". Addresses fall inside and
// outside 10.1/16, 10/8, 11/8 and 2001:db8::/32. Ports 79, 80, 89, 90 and 443 sit on the edges of
// the rules' ranges.
std::vector<Flow> universe() {
    const std::vector<std::optional<AppIdentity>> apps{std::nullopt, kA1, kA2, kB1, kB2};
    const std::vector<std::optional<std::string>> hosts{std::nullopt,      "example.com",    "a.example.com",
                                                        "b.a.example.com", "notexample.com", "other.org",
                                                        "x.other.org"};
    std::vector<std::optional<IPAddress>> addresses{std::nullopt};
    for (const char* text :
         {"10.0.0.1", "10.1.2.3", "11.0.0.1", "192.168.1.1", "2001:db8::1", "2001:db9::1"}) {
        // Dereferenced without a check, so every text in the list must parse.
        addresses.push_back(*IPAddress::fromText(text));
    }
    const std::vector<std::optional<uint16_t>> ports{std::nullopt, 79, 80, 89, 90, 443};
    std::vector<Flow> flows;
    for (const auto& app : apps)
        for (const auto& host : hosts)
            for (const auto& address : addresses)
                for (const auto& port : ports) flows.push_back({app, host, address, port});
    return flows;
}

// Rule domains of the universe are plain ASCII; lower-casing and one trailing dot are all the
// normalisation they need.
std::string lowered(std::string text) {
    // Adding 32 maps ASCII 'A' (65) to 'a' (97). Only one trailing dot is removed.
    for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

bool inNetwork(const IPAddress& address, const IPNetwork& network) {
    const IPAddress& base = network.address();
    if (address.family() != base.family()) return false;
    const unsigned prefix = network.prefix();
    if (address.isV4()) {
        const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
        return (address.v4Value() & mask) == (base.v4Value() & mask);
    }
    // v6 is compared as two 64-bit halves. The high half keeps min(prefix, 64) bits and the low
    // half keeps prefix-64 bits, or none at all. For /32 only the top 32 bits of the high half are
    // compared.
    auto masked = [](uint64_t word, unsigned bits) {
        return bits == 0 ? 0 : bits >= 64 ? word : word & (~uint64_t{0} << (64 - bits));
    };
    return masked(address.v6High(), prefix) == masked(base.v6High(), prefix) &&
           masked(address.v6Low(), prefix > 64 ? prefix - 64 : 0) ==
               masked(base.v6Low(), prefix > 64 ? prefix - 64 : 0);
}

// What a rule means, read straight from its fields; `domain` is the rule's domain, lowered.
bool reference(const Rule& rule, const std::string& domain, const Flow& flow) {
    // The app takes precedence over the signer, and below the domain takes precedence over the
    // network, matching the choice fromRule makes.
    if (rule.app) {
        if (flow.app != rule.app) return false;
    } else if (rule.signer) {
        if (!flow.app || !(flow.app->signer == *rule.signer)) return false;
    }
    if (rule.domain) {
        if (!flow.host) return false;
        const std::string& host = *flow.host;
        // Requiring a dot just before the suffix keeps "notexample.com" out of "example.com".
        const bool below = host.size() > domain.size() && host.ends_with(domain) &&
                           host[host.size() - domain.size() - 1] == '.';
        if (host != domain && !below) return false;
    } else if (rule.network) {
        if (!flow.address || !inNetwork(*flow.address, *rule.network)) return false;
    }
    if (rule.ports) {
        // Bounds are inclusive. An inverted range (lower above upper) covers no port, since no
        // value can satisfy both bounds.
        if (!flow.port || *flow.port < rule.ports->lower() || *flow.port > rule.ports->upper()) return false;
    }
    return true;
}

// Six calls to `add` (three app choices including none, two signers, and one app-with-signer
// pair), each over 12 destinations and 7 port ranges, give 504 rules. Only the unscoped rule with
// no destination and no ports has no condition at all.
std::vector<Rule> rules() {
    const std::vector<std::optional<AppIdentity>> apps{std::nullopt, kA1, kB1};
    const std::vector<std::optional<AppIdentity::Signer>> signers{kTeam1, kTeam2};
    struct Where {
        std::optional<std::string> domain;
        std::optional<std::string> network;
    };
    const std::vector<Where> destinations{
        {},
        {"example.com", {}},
        {"A.Example.com.", {}},
        {"other.org", {}},
        {"org", {}},
        {"example.com", "11.0.0.0/8"},
        {{}, "10.0.0.0/8"},
        {{}, "10.1.0.0/16"},
        {{}, "11.0.0.0/8"},
        {{}, "0.0.0.0/0"},
        {{}, "2001:db8::/32"},
        {{}, "::/0"},
    };
    std::vector<std::optional<PortRange>> ports{
        std::nullopt,   *PortRange::make(80, 90),  *PortRange::make(90, 100), *PortRange::make(80, 89),
        PortRange(443), *PortRange::make(0, 65535)};
    // A range read from a document may have its ends inverted; it covers no port.
    ports.push_back(PortRange::fromJSON(nlohmann::json::parse(R"({"lower":90,"upper":80})")));

    std::vector<Rule> out;
    // Adds one rule for every destination and port range with the given scope; the signer and
    // network are set after construction, as in makeRule.
    auto add = [&](std::optional<AppIdentity> app, std::optional<AppIdentity::Signer> signer) {
        for (const auto& where : destinations) {
            for (const auto& range : ports) {
                Rule rule(app, std::nullopt, where.domain, std::nullopt, range, RuleAction::block,
                          std::nullopt, std::nullopt);
                rule.signer = signer;
                if (where.network) rule.network = IPNetwork::fromText(*where.network);
                out.push_back(rule);
            }
        }
    };
    for (const auto& app : apps) add(app, std::nullopt);
    for (const auto& signer : signers) add(std::nullopt, signer);
    add(kA1, kTeam2);  // a stored rule with both an app and a signer: the app decides
    return out;
}

using FlowSet = std::vector<uint64_t>;

// Any bit set in inner but clear in outer is a covered flow that outer misses. Both sets come from
// the same universe, so their lengths match.
bool isSubsetOf(const FlowSet& inner, const FlowSet& outer) {
    for (size_t i = 0; i < inner.size(); ++i) {
        if (inner[i] & ~outer[i]) return false;
    }
    return true;
}

bool intersects(const FlowSet& a, const FlowSet& b) {
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] & b[i]) return true;
    }
    return false;
}

// First, every matcher is checked flow by flow against `reference`, which also builds its covered
// set. Then every ordered pair, self-pairs included, is compared. A claimed subset must hold on
// the flows, and a strict subset must also be unequal. Overlap must be symmetric and must be
// claimed whenever the flow sets share a flow. An overlap claim with no shared flow is allowed.
TEST(RuleMatcherUniverse, ComparisonsAgreeWithEnumeratedFlows) {
    const auto flows = universe();
    std::vector<RuleMatcher> matchers;
    std::vector<std::string> names;  // the rule behind each matcher, for failure messages
    std::vector<FlowSet> covered;
    for (const auto& rule : rules()) {
        auto matcher = RuleMatcher::fromRule(rule);
        if (!matcher) {
            // Only the rule that would cover every flow has no matcher in this universe.
            EXPECT_TRUE(!rule.app && !rule.signer && !rule.domain && !rule.network && !rule.ports)
                << rule.toJSON().dump();
            continue;
        }
        // Rules without a domain get an unused value here, since `reference` reads `domain` only
        // when rule.domain is set.
        const std::string domain = lowered(rule.domain.value_or(""));
        FlowSet set((flows.size() + 63) / 64, 0);
        for (size_t f = 0; f < flows.size(); ++f) {
            const auto& flow = flows[f];
            const bool expected = reference(rule, domain, flow);
            // ASSERT stops the test at the first disagreement, so the covered sets used below all
            // come from agreeing matchers.
            ASSERT_EQ(matcher->matches(flow.app, flow.host, flow.address, flow.port), expected)
                << rule.toJSON().dump() << " flow " << f;
            // Flow f sets bit f % 64 of word f / 64; flow 100, for example, sets bit 36 of word 1.
            if (expected) set[f / 64] |= uint64_t{1} << (f % 64);
        }
        matchers.push_back(*matcher);
        names.push_back(rule.toJSON().dump());
        covered.push_back(std::move(set));
    }

    size_t subsets = 0, strictSubsets = 0, overlapping = 0, disjointClaims = 0;
    for (size_t i = 0; i < matchers.size(); ++i) {
        for (size_t j = 0; j < matchers.size(); ++j) {
            const auto& inner = matchers[i];
            const auto& outer = matchers[j];
            if (inner.isSubset(outer)) {
                ++subsets;
                ASSERT_TRUE(isSubsetOf(covered[i], covered[j])) << names[i] << " inside " << names[j];
            }
            if (inner.isStrictSubset(outer)) {
                ++strictSubsets;
                ASSERT_TRUE(inner.isSubset(outer) && !(inner == outer));
            }
            const bool overlaps = inner.overlaps(outer);
            ASSERT_EQ(overlaps, outer.overlaps(inner)) << names[i] << " and " << names[j];
            // Only this direction is checked: shared flows prove an overlap, but a finite universe
            // cannot prove that two matchers are disjoint.
            if (intersects(covered[i], covered[j])) {
                ASSERT_TRUE(overlaps) << names[i] << " and " << names[j];
            }
            overlapping += overlaps ? 1 : 0;
            disjointClaims += overlaps ? 0 : 1;
        }
    }
    // The universe is rich enough that both answers of every comparison occur many times.
    EXPECT_GT(subsets, 500u);
    EXPECT_GT(strictSubsets, 500u);
    EXPECT_GT(overlapping, 500u);
    EXPECT_GT(disjointClaims, 500u);
}

}  // namespace
}  // namespace tovrin
