/*
 * Tests how RuleMatcher::fromRule turns a Rule's optional conditions into one app scope, one
 * destination and one port range, and when it returns nullopt instead: for a rule with no
 * condition or with an invalid domain. The tests then check `matches` against flows given as an
 * optional app, host, address and port, and check the comparisons isSubset, isStrictSubset and
 * overlaps. They also cover equality and KeyedHash hashing. Every test builds its rules from a
 * RuleSpec through makeRule and wraps them with `matcher`, so each case names only the conditions
 * it sets.
 */
#include <gtest/gtest.h>

#include <string>

#include <absl/container/flat_hash_set.h>

#include "TovrinCore/rules/RuleMatcher.h"

namespace tovrin {
namespace {

using Scope = RuleMatcher::AppScope;
using Destination = RuleMatcher::Destination;

// Both apps share this signer, so a signer-scoped matcher covers kApp and kOtherApp alike, while
// an app-scoped one covers only its own app.
const AppIdentity::Signer kTeam = AppIdentity::Signer::team("TEAM1");
const AppIdentity kApp(kTeam, "com.example.app");
const AppIdentity kOtherApp(kTeam, "com.example.other");

// Every member defaults to nullopt, so a spec like {.domain = "example.com"} sets one condition
// and leaves the rest absent. C++20 designated initialisers must follow declaration order, so
// specs list app, signer, domain, network, ports in that order.
struct RuleSpec {
    std::optional<AppIdentity> app = std::nullopt;
    std::optional<AppIdentity::Signer> signer = std::nullopt;
    std::optional<std::string> domain = std::nullopt;
    std::optional<std::string> network = std::nullopt;
    std::optional<PortRange> ports = std::nullopt;
};

// Always builds a block rule with no dates, so tests that compare matchers depend only on the
// conditions. The network arrives as text and is parsed here before being stored.
Rule makeRule(const RuleSpec& spec) {
    std::optional<IPNetwork> network;
    if (spec.network) network = IPNetwork::fromText(*spec.network);
    Rule rule(spec.app, std::nullopt, spec.domain, std::nullopt, spec.ports, RuleAction::block, std::nullopt,
              std::nullopt);
    // Set afterwards, as a stored rule may carry both members of a precedence pair.
    rule.signer = spec.signer;
    rule.network = network;
    return rule;
}

// When fromRule gives nullopt, this records a failure but still returns a fallback matcher (any
// scope, any destination, port 0), so the test keeps running instead of reading an empty optional.
RuleMatcher matcher(const RuleSpec& spec) {
    auto result = RuleMatcher::fromRule(makeRule(spec));
    EXPECT_TRUE(result.has_value());
    return result.value_or(RuleMatcher(Scope::any(), Destination::any(), PortRange(0)));
}

// Joins `count` labels "a" with dots, e.g. labels(3) is "a.a.a". The tests use it to show that 31
// labels are accepted and 32 are refused.
std::string labels(int count) {
    std::string name = "a";
    for (int i = 1; i < count; ++i) name += ".a";
    return name;
}

TEST(RuleMatcher, BuildsNormalisedConditions) {
    // A rule with no condition at all gives no matcher.
    EXPECT_EQ(RuleMatcher::fromRule(makeRule({})), std::nullopt);
    EXPECT_EQ(matcher({.ports = PortRange(443)}),
              RuleMatcher(Scope::any(), Destination::any(), PortRange(443)));
    // When a rule carries both an app and a signer, only the app becomes the scope.
    EXPECT_EQ(matcher({.app = kApp, .signer = AppIdentity::Signer::apple()}).app, Scope::app(kApp));
    EXPECT_EQ(matcher({.signer = kTeam}).app, Scope::signer(kTeam));
    // When a rule carries both a domain and a network, the domain becomes the destination, stored
    // with its label count: 2 for "example.com".
    EXPECT_EQ(matcher({.domain = "example.com", .network = "10.0.0.0/8"}).destination,
              Destination::domain("example.com", 2));
    EXPECT_EQ(matcher({.network = "10.0.0.0/8"}).destination,
              Destination::network(*IPNetwork::fromText("10.0.0.0/8")));
    // Case and one trailing dot are normalised away, so both spellings yield equal matchers.
    EXPECT_EQ(matcher({.domain = "EXAMPLE.Com."}), matcher({.domain = "example.com"}));
    EXPECT_EQ(matcher({.domain = labels(31)}).destination.labels(), 31);
}

// Each rule below also has an app and a network. The nullopt therefore comes from the bad domain
// alone, and the network is not used in its place.
TEST(RuleMatcher, InvalidDomainsGiveNoMatcher) {
    for (const std::string& domain : {std::string("10.0.0.1"), std::string("example.123"), std::string(""),
                                      std::string("exa mple.com"), std::string("a..b"), labels(32)}) {
        EXPECT_EQ(RuleMatcher::fromRule(makeRule({.app = kApp, .domain = domain, .network = "10.0.0.0/8"})),
                  std::nullopt)
            << domain;
    }
    // Counts dot-separated pieces, so a text with no dot, even the empty one, counts as one label.
    EXPECT_EQ(RuleMatcher::labelCount("a.b.c"), 3);
    EXPECT_EQ(RuleMatcher::labelCount(""), 1);
}

TEST(RuleMatcher, MatchesFlows) {
    const auto v4 = IPAddress::fromText("10.1.2.3");
    const auto v6 = IPAddress::fromText("2001:db8::1");
    // A domain covers itself and any name ending in "." plus the domain, but not "notexample.com"
    // or its parent "com". A network needs an address of its own family, so "::/0" rejects a v4
    // address. Port ranges include both ends (90 matches, 91 does not). Any condition fails a flow
    // that lacks the field it tests.
    const struct {
        RuleSpec rule;
        std::optional<AppIdentity> app;
        std::optional<std::string> host;
        std::optional<IPAddress> address;
        std::optional<uint16_t> port;
        bool matches;
    } cases[] = {
        {{.domain = "example.com"}, std::nullopt, "example.com", std::nullopt, std::nullopt, true},
        {{.domain = "example.com"}, std::nullopt, "a.b.example.com", std::nullopt, 1, true},
        {{.domain = "example.com"}, std::nullopt, "notexample.com", std::nullopt, std::nullopt, false},
        {{.domain = "example.com"}, std::nullopt, "com", std::nullopt, std::nullopt, false},
        {{.domain = "example.com"}, std::nullopt, std::nullopt, v4, std::nullopt, false},
        {{.network = "10.0.0.0/8"}, std::nullopt, std::nullopt, v4, std::nullopt, true},
        {{.network = "10.0.0.0/8"}, std::nullopt, "example.com", std::nullopt, std::nullopt, false},
        {{.network = "11.0.0.0/8"}, std::nullopt, std::nullopt, v4, std::nullopt, false},
        {{.network = "::/0"}, std::nullopt, std::nullopt, v4, std::nullopt, false},
        {{.network = "2001:db8::/32"}, std::nullopt, std::nullopt, v6, std::nullopt, true},
        {{.ports = *PortRange::make(80, 90)}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
        {{.ports = *PortRange::make(80, 90)}, std::nullopt, std::nullopt, std::nullopt, 90, true},
        {{.ports = *PortRange::make(80, 90)}, std::nullopt, std::nullopt, std::nullopt, 91, false},
        {{.app = kApp}, std::nullopt, std::nullopt, std::nullopt, 80, false},
        {{.app = kApp}, kApp, std::nullopt, std::nullopt, std::nullopt, true},
        {{.app = kApp}, kOtherApp, std::nullopt, std::nullopt, std::nullopt, false},
        {{.signer = kTeam}, std::nullopt, "example.com", std::nullopt, std::nullopt, false},
        {{.signer = kTeam}, kOtherApp, std::nullopt, std::nullopt, std::nullopt, true},
        {{.signer = AppIdentity::Signer::team("TEAM2")},
         kApp,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         false},
        {{.app = kApp, .domain = "example.com", .ports = PortRange(443)},
         kApp,
         "www.example.com",
         v4,
         443,
         true},
        {{.app = kApp, .domain = "example.com", .ports = PortRange(443)},
         kApp,
         "www.example.com",
         v4,
         80,
         false},
    };
    // On failure, the message shows the rule as JSON plus the flow's host and port, with "-" for
    // an absent value.
    for (const auto& c : cases) {
        const auto m = matcher(c.rule);
        EXPECT_EQ(m.matches(c.app, c.host, c.address, c.port), c.matches)
            << makeRule(c.rule).toJSON().dump() << " host " << c.host.value_or("-") << " port "
            << (c.port ? std::to_string(*c.port) : "-");
    }
    // Without ports, a flow with or without a port matches; without a scope, so does one without an app.
    const auto domainOnly = matcher({.domain = "example.com"});
    EXPECT_TRUE(domainOnly.matches(std::nullopt, "example.com", std::nullopt, std::nullopt));
    // The flow here also carries an app and a port that the rule does not restrict, and it still
    // matches.
    EXPECT_TRUE(domainOnly.matches(kApp, "example.com", std::nullopt, 5));
}

TEST(RuleMatcher, ComparesConditions) {
    // Each case gives the expected a-inside-b, b-inside-a and overlap answers. An app lies inside
    // its own signer's scope but is disjoint from another signer's. v4 and v6 networks never
    // share, even at /0. Sibling subdomains are disjoint. 80-90 and 90-100 overlap at port 90
    // alone. A domain against a network, or a destination against an app scope, counts as
    // overlapping, because the matcher cannot tell them apart.
    const struct {
        RuleSpec a, b;
        bool aInB, bInA, overlaps;
    } cases[] = {
        // An app towards a domain lies inside its signer towards the parent domain.
        {{.app = kApp, .domain = "www.example.com"},
         {.signer = kTeam, .domain = "example.com"},
         true,
         false,
         true},
        {{.domain = "example.com"}, {.signer = kTeam, .domain = "example.com"}, false, true, true},
        {{.app = kApp}, {.app = kOtherApp}, false, false, false},
        {{.app = kApp}, {.signer = AppIdentity::Signer::apple()}, false, false, false},
        {{.signer = kTeam}, {.signer = AppIdentity::Signer::unverified()}, false, false, false},
        {{.network = "10.1.0.0/16"}, {.network = "10.0.0.0/8"}, true, false, true},
        {{.network = "10.0.0.0/8"}, {.network = "11.0.0.0/8"}, false, false, false},
        {{.network = "0.0.0.0/0"}, {.network = "::/0"}, false, false, false},
        {{.app = kApp, .domain = "example.com"},
         {.signer = kTeam, .network = "10.0.0.0/8"},
         false,
         false,
         true},
        {{.domain = "example.com"}, {.domain = "other.com"}, false, false, false},
        {{.domain = "a.example.com"}, {.domain = "b.example.com"}, false, false, false},
        {{.ports = *PortRange::make(80, 90)}, {.ports = *PortRange::make(90, 100)}, false, false, true},
        {{.ports = *PortRange::make(80, 89)}, {.ports = *PortRange::make(90, 100)}, false, false, false},
        {{.app = kApp, .ports = PortRange(443)}, {.app = kApp}, true, false, true},
        {{.domain = "example.com", .ports = PortRange(443)},
         {.app = kApp, .domain = "example.com"},
         false,
         false,
         true},
        {{.network = "10.0.0.0/8"}, {.app = kApp}, false, false, true},
    };
    for (const auto& c : cases) {
        const auto a = matcher(c.a);
        const auto b = matcher(c.b);
        SCOPED_TRACE(makeRule(c.a).toJSON().dump() + " vs " + makeRule(c.b).toJSON().dump());
        EXPECT_EQ(a.isSubset(b), c.aInB);
        EXPECT_EQ(b.isSubset(a), c.bInA);
        // No pair in the table has equal matchers, so the strict answer must equal the plain
        // subset answer.
        EXPECT_EQ(a.isStrictSubset(b), c.aInB);
        // Overlap is checked in both directions and must be symmetric.
        EXPECT_EQ(a.overlaps(b), c.overlaps);
        EXPECT_EQ(b.overlaps(a), c.overlaps);
    }
}

TEST(RuleMatcher, EqualMatchersAndHashing) {
    // a and b differ only in how the domain is spelled, so they must be equal. Equal matchers are
    // subsets of each other, yet neither is a strict subset.
    const auto a = matcher({.app = kApp, .domain = "Example.com", .ports = PortRange(443)});
    const auto b = matcher({.app = kApp, .domain = "example.com.", .ports = PortRange(443)});
    EXPECT_EQ(a, b);
    EXPECT_TRUE(a.isSubset(b));
    EXPECT_FALSE(a.isStrictSubset(b));
    EXPECT_TRUE(a.overlaps(b));

    // Matchers ignore the action and dates; fields of different kinds never collide.
    auto allow = makeRule({.app = kApp, .domain = "example.com"});
    allow.action = RuleAction::allow;
    allow.created = 5;
    // Two of the eleven entries repeat another: b equals a, and the allow rule's matcher equals
    // the block app-and-domain matcher. That leaves 9 distinct entries. The domain with label
    // count 3 stays apart from the one fromRule builds with count 2, so the count takes part in
    // equality and hashing.
    absl::flat_hash_set<RuleMatcher, KeyedHash> set{
        a,
        b,
        *RuleMatcher::fromRule(allow),
        matcher({.app = kApp, .domain = "example.com"}),
        matcher({.app = kApp}),
        matcher({.signer = kTeam}),
        matcher({.domain = "example.com"}),
        matcher({.domain = "example.com", .ports = PortRange(443)}),
        RuleMatcher(Scope::any(), Destination::domain("example.com", 3), PortRange(443)),
        matcher({.network = "10.0.0.0/8"}),
        matcher({.network = "10.0.0.0/16"}),
    };
    EXPECT_EQ(set.size(), 9u);
}

}  // namespace
}  // namespace tovrin
