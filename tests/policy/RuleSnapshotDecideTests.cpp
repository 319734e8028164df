/*
 * Checks RuleSnapshot::decide against a table of scenarios and then against a few snapshots built
 * by hand. compileScenario compiles each scenario from its rules, lists, modes, identity sets and
 * organization policy. Each flow case gives an app, host, address and port, any of which may be
 * absent, and the Decision it expects, with its reason kind or list name. A change in which check
 * wins, or in how the winning check is reported, therefore fails here.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TovrinCore/policy/RuleSnapshot.h"
#include "tests/policy/SnapshotFixtures.h"

namespace tovrin {
namespace {

using namespace test;
using Kind = Decision::Reason::Kind;
// Short names for the two actions keep each rule row on one line.
constexpr auto allow = RuleAction::allow;
constexpr auto block = RuleAction::block;

// One snapshot and the flows it must decide, in the order of the system's precedence.
using Scenario = SnapshotScenario<FlowCase>;

// teamApp takes a bundle id and optionally a team. The signer scenario expects mail to match team
// TEAM000001, so otherTeamChat shares chat's bundle id and differs only in its team.
const AppIdentity mail = teamApp("com.example.mail");
const AppIdentity chat = teamApp("com.example.chat");
const AppIdentity otherTeamChat = teamApp("com.example.chat", "TEAM000002");
// safari and resolver are Apple-signed. In block-new-apps mode Safari is expected to pass with no
// rule naming it.
const AppIdentity safari = appleApp("com.apple.Safari");
const AppIdentity resolver = appleApp("com.apple.mDNSResponder");
// ownApp goes into the snapshot's own apps in the block-new-apps scenario, where it passes with no
// rule naming it.
const AppIdentity ownApp = teamApp("com.tovrin.app", "OWNTEAM001");
// Known by a path rather than a bundle id; in block-new-apps mode it counts as new.
const AppIdentity script = pathApp("/usr/local/bin/fetch");

// A protected app is allowed even when both the user and the organization block it. The
// organization's blocked apps match by bundle id, so chat from another team is blocked even with
// no host, address or port. A required list beats a user's app-domain allow; an enabled list does
// not, but still blocks apps that have no such allow. When two enabled lists hold a host, the list
// earlier in .lists is named, not the one earlier in .enabledLists. A list that is defined but not
// enabled blocks nothing.
std::vector<Scenario> scenarios() {
    // Among user rules the narrower scope wins. An app-domain or signer-domain rule beats an
    // every-app domain rule and an app-wide rule, and a domain rule beats an app-wide allow. For
    // identical matchers block wins the tie. A port-range rule never matches a flow without a
    // port, so that flow reaches the default allow. In block-new-apps mode a flow with no app, an
    // app without a rule, or a path-only app is blocked as newApp.
    return {
        {.name = "protected app beats user block and organization block",
         .rules = {{.action = block, .app = resolver}},
         .policy = policyWith([](OrganizationPolicy& p) { p.blockedApps = {"com.apple.mDNSResponder"}; }),
         .protectedApps = {resolver},
         .flows = {{resolver, "example.com", "93.184.216.34", 443, allowed(Kind::protectedApp)}}},

        {.name = "organization's blocked app, whatever its signer and the user's rules",
         .rules = {{.action = allow, .app = chat}},
         .policy = policyWith([](OrganizationPolicy& p) { p.blockedApps = {"com.example.chat"}; }),
         .flows = {{chat, "example.com", "10.0.0.1", 443, blocked(Kind::organization)},
                   {otherTeamChat, std::nullopt, std::nullopt, std::nullopt, blocked(Kind::organization)},
                   {mail, "example.com", std::nullopt, 443, allowed(Kind::defaultAllow)}}},

        {.name = "most specific policy domain decides",
         .rules = {{.action = block, .domain = "example.com"}},
         .policy = policyWith([](OrganizationPolicy& p) {
             // Policy domains take the most specific match. open.corp.example.com and names below
             // it, such as a.b.open.corp.example.com, are allowed although they lie under the
             // blocked corp.example.com. shut.corp.example.com and corp.example.com itself stay
             // blocked.
             p.blockedDomains = {"corp.example.com"};
             // A policy allow and a policy block are both reported as organization, so only the
             // action tells them apart.
             p.allowedDomains = {"open.corp.example.com"};
         }),
         .flows = {{mail, "open.corp.example.com", std::nullopt, 443, allowed(Kind::organization)},
                   {mail, "a.b.open.corp.example.com", std::nullopt, 443, allowed(Kind::organization)},
                   {mail, "shut.corp.example.com", std::nullopt, 443, blocked(Kind::organization)},
                   {mail, "corp.example.com", std::nullopt, 443, blocked(Kind::organization)},
                   // The parent goes on to the user's rules.
                   {mail, "example.com", std::nullopt, 443, blocked(Kind::domainRule)},
                   {mail, "example.org", std::nullopt, 443, allowed(Kind::defaultAllow)}}},

        {.name = "required list beats a user allow; an enabled list does not",
         .rules = {{.action = allow, .app = mail, .domain = "ads.example"},
                   {.action = allow, .app = mail, .domain = "tracker.example"}},
         .enabledLists = {"user-list"},
         .lists = {{"user-list", {"tracker.example"}}, {"org-list", {"ads.example"}}},
         .policy = policyWith([](OrganizationPolicy& p) { p.requiredBlocklists = {"org-list"}; }),
         .flows = {{mail, "x.ads.example", std::nullopt, 443, blockedByList("org-list")},
                   {mail, "tracker.example", std::nullopt, 443, allowed(Kind::appDomainRule)},
                   {chat, "tracker.example", std::nullopt, 443, blockedByList("user-list")},
                   {chat, "example", std::nullopt, 443, allowed(Kind::defaultAllow)}}},

        {.name = "policy blocks everything, local network closed",
         .rules = {{.action = allow, .app = mail}},
         .policy = policyWith([](OrganizationPolicy& p) { p.blockEverything = true; }),
         .flows = {{mail, "example.com", std::nullopt, 443, blocked(Kind::organization)},
                   {mail, std::nullopt, "::1", 443, allowed(Kind::defaultAllow)},
                   {mail, std::nullopt, "127.0.0.2", 443, allowed(Kind::defaultAllow)},
                   {mail, std::nullopt, "192.168.1.10", 443, blocked(Kind::organization)},
                   {mail, std::nullopt, "ff02::1", 443, blocked(Kind::organization)},
                   {mail, std::nullopt, "93.184.216.34", 443, blocked(Kind::organization)}}},

        {.name = "policy blocks everything, local network open",
         .policy = policyWith([](OrganizationPolicy& p) {
             p.blockEverything = true;
             p.allowLocalNetwork = true;
         }),
         .flows = {{mail, std::nullopt, "192.168.1.10", 443, allowed(Kind::defaultAllow)},
                   {mail, std::nullopt, "ff02::1", 443, allowed(Kind::defaultAllow)},
                   {mail, std::nullopt, "224.0.0.251", 5353, allowed(Kind::defaultAllow)},
                   {mail, std::nullopt, "255.255.255.255", 67, allowed(Kind::defaultAllow)},
                   {mail, std::nullopt, "172.32.0.1", 443, blocked(Kind::organization)},
                   {mail, std::nullopt, "169.253.0.1", 443, blocked(Kind::organization)},
                   {mail, "printer.local", std::nullopt, 631, blocked(Kind::organization)}}},

        {.name = "mode block everything without rules",
         .blockEverything = true,
         .flows = {{mail, std::nullopt, "10.0.0.1", 443, blocked(Kind::everythingBlocked)},
                   {mail, std::nullopt, "::1", 443, allowed(Kind::defaultAllow)},
                   {mail, "example.com", std::nullopt, 443, blocked(Kind::everythingBlocked)},
                   {std::nullopt, std::nullopt, "192.168.1.1", 53, blocked(Kind::everythingBlocked)}}},

        {.name = "user allows still apply in mode block everything",
         .rules = {{.action = allow, .app = mail}, {.action = allow, .domain = "example.org"}},
         .blockEverything = true,
         .flows = {{mail, "example.com", "10.0.0.1", 443, allowed(Kind::appRule)},
                   {chat, "www.example.org", "10.0.0.1", 443, allowed(Kind::domainRule)},
                   {chat, "example.com", "10.0.0.1", 443, blocked(Kind::everythingBlocked)}}},

        {.name = "mode block new apps",
         .rules = {{.action = allow, .app = chat}},
         .blockNewApps = true,
         .ownApps = {ownApp},
         .flows = {{std::nullopt, "example.com", "10.0.0.1", 443, blocked(Kind::newApp)},
                   {safari, "example.com", "10.0.0.1", 443, allowed(Kind::defaultAllow)},
                   {ownApp, "example.com", "10.0.0.1", 443, allowed(Kind::defaultAllow)},
                   {mail, "example.com", "10.0.0.1", 443, blocked(Kind::newApp)},
                   {script, "example.com", "10.0.0.1", 443, blocked(Kind::newApp)},
                   {chat, "example.com", "10.0.0.1", 443, allowed(Kind::appRule)}}},

        {.name = "every-app block of a domain, app allow of that domain",
         .rules = {{.action = block, .domain = "example.com"},
                   {.action = allow, .app = mail, .domain = "example.com"}},
         .flows = {{mail, "example.com", std::nullopt, 443, allowed(Kind::appDomainRule)},
                   {mail, "a.example.com", std::nullopt, 443, allowed(Kind::appDomainRule)},
                   {chat, "example.com", std::nullopt, 443, blocked(Kind::domainRule)},
                   {std::nullopt, "a.example.com", std::nullopt, 443, blocked(Kind::domainRule)}}},

        {.name = "every-app block of a domain, app allow of all destinations",
         .rules = {{.action = block, .domain = "example.com"}, {.action = allow, .app = mail}},
         .flows = {{mail, "example.com", std::nullopt, 443, blocked(Kind::domainRule)},
                   {mail, "example.org", std::nullopt, 443, allowed(Kind::appRule)}}},

        {.name = "app block of all destinations, app allow of one domain",
         .rules = {{.action = block, .app = mail}, {.action = allow, .app = mail, .domain = "example.com"}},
         .flows = {{mail, "www.example.com", std::nullopt, 443, allowed(Kind::appDomainRule)},
                   {mail, "example.org", std::nullopt, 443, blocked(Kind::appRule)},
                   {mail, std::nullopt, "10.0.0.1", 443, blocked(Kind::appRule)},
                   {chat, "example.org", std::nullopt, 443, allowed(Kind::defaultAllow)}}},

        {.name = "block and allow of the same app and domain",
         .rules = {{.action = allow, .app = mail, .domain = "example.com"},
                   {.action = block, .app = mail, .domain = "example.com"}},
         .flows = {{mail, "example.com", std::nullopt, 443, blocked(Kind::appDomainRule)}}},

        {.name = "every-app block of a domain, signer allow of a subdomain",
         .rules = {{.action = block, .domain = "example.com"},
                   {.action = allow,
                    .signer = AppIdentity::Signer::team("TEAM000001"),
                    .domain = "api.example.com"}},
         .flows = {{mail, "api.example.com", std::nullopt, 443, allowed(Kind::appDomainRule)},
                   {mail, "example.com", std::nullopt, 443, blocked(Kind::domainRule)},
                   {otherTeamChat, "api.example.com", std::nullopt, 443, blocked(Kind::domainRule)}}},

        {.name = "app block of a port range, app allow of one port inside it",
         .rules = {{.action = block, .app = mail, .domain = "example.com", .ports = std::pair{20, 30}},
                   {.action = allow, .app = mail, .domain = "example.com", .ports = std::pair{25, 25}}},
         .flows = {{mail, "example.com", std::nullopt, 25, allowed(Kind::domainRule)},
                   {mail, "example.com", std::nullopt, 26, blocked(Kind::appDomainRule)},
                   {mail, "example.com", std::nullopt, std::nullopt, allowed(Kind::defaultAllow)}}},

        {.name = "block and allow conditionals with identical matchers",
         .rules = {{.action = allow, .app = mail, .network = "10.0.0.0/8"},
                   {.action = block, .app = mail, .network = "10.0.0.0/8"}},
         .flows = {{mail, std::nullopt, "10.1.2.3", 443, blocked(Kind::appDomainRule)}}},

        {.name = "app block of all destinations, app allow of a network",
         .rules = {{.action = block, .app = mail}, {.action = allow, .app = mail, .network = "10.0.0.0/8"}},
         .flows = {{mail, std::nullopt, "10.1.2.3", 443, allowed(Kind::domainRule)},
                   {mail, std::nullopt, "11.1.2.3", 443, blocked(Kind::appRule)},
                   {mail, "example.com", std::nullopt, 443, blocked(Kind::appRule)}}},

        {.name = "every-app block of a domain, app allow of that domain on port 443",
         .rules = {{.action = block, .domain = "example.com"},
                   {.action = allow, .app = mail, .domain = "example.com", .ports = std::pair{443, 443}}},
         .flows = {{mail, "example.com", std::nullopt, 443, allowed(Kind::domainRule)},
                   {mail, "example.com", std::nullopt, 80, blocked(Kind::domainRule)},
                   {chat, "example.com", std::nullopt, 443, blocked(Kind::domainRule)}}},

        {.name = "every-app block of an address range names the rule's scope",
         .rules = {{.action = block, .network = "203.0.113.0/24"},
                   {.action = block, .signer = AppIdentity::Signer::apple(), .ports = std::pair{25, 25}}},
         .flows = {{mail, std::nullopt, "203.0.113.9", 443, blocked(Kind::domainRule)},
                   {safari, std::nullopt, "198.51.100.1", 25, blocked(Kind::appDomainRule)},
                   {mail, std::nullopt, "198.51.100.1", 25, allowed(Kind::defaultAllow)}}},

        {.name = "two enabled lists hold the host: the lower position names the block",
         .enabledLists = {"list-3", "list-1"},
         .lists = {{"list-0", {}}, {"list-1", {"example.com"}}, {"list-2", {}}, {"list-3", {"example.com"}}},
         .flows = {{mail, "www.example.com", std::nullopt, 443, blockedByList("list-1")}}},

        {.name = "list switched on for one app only",
         .lists = {{"custom-perapp", {"example.com"}}},
         .flows = {{mail, "example.com", std::nullopt, 443, allowed(Kind::defaultAllow)}}},

        {.name = "empty snapshot",
         .flows = {{std::nullopt, std::nullopt, std::nullopt, std::nullopt, allowed(Kind::defaultAllow)},
                   {mail, "example.com", "10.0.0.1", 443, allowed(Kind::defaultAllow)}}},
    };
}

// The two SCOPED_TRACE lines add the scenario name and the flow's description to any failure
// message.
TEST(RuleSnapshotDecide, FollowsThePrecedenceOfEveryCheck) {
    for (const Scenario& scenario : scenarios()) {
        SCOPED_TRACE(scenario.name);
        // A fresh snapshot is compiled for each scenario and shared by all of that scenario's
        // flows.
        const auto snapshot = compileScenario(scenario);
        for (const FlowCase& flow : scenario.flows) {
            SCOPED_TRACE(flow.describe());
            // parsedAddress turns the case's text address into the form decide takes. The result
            // is compared with the full expected Decision, not with the action alone.
            EXPECT_EQ(snapshot->decide(flow.app, flow.host, flow.parsedAddress(), flow.port), flow.expected);
        }
    }
}

// The list is attached to mail through RuleSet::appLists, not enabled for every app.
TEST(RuleSnapshotDecide, PerAppListAppliesOnlyToThatApp) {
    RuleSet ruleSet({}, false);
    ruleSet.appLists = std::vector<AppListRule>{AppListRule(mail, "custom-perapp")};
    auto lists = std::make_shared<const CompiledBlocklists>(
        std::vector<Blocklist>{{"custom-perapp", {"example.com"}}});
    // Built directly from the rule set and the compiled lists, without compileScenario.
    RuleSnapshot snapshot(ruleSet, lists, {}, {}, std::nullopt);
    // a.example.com lies under the listed example.com, so the per-app list also covers subdomains
    // and names itself as the reason.
    EXPECT_EQ(snapshot.decide(mail, "a.example.com", std::nullopt, 443), blockedByList("custom-perapp"));
    // The same host for chat falls through to the default allow.
    EXPECT_EQ(snapshot.decide(chat, "a.example.com", std::nullopt, 443), allowed(Kind::defaultAllow));
    // A host outside the list is allowed even for mail.
    EXPECT_EQ(snapshot.decide(mail, "example.org", std::nullopt, 443), allowed(Kind::defaultAllow));
}

TEST(RuleSnapshotDecide, EmptySnapshotAllowsEverything) {
    // empty() hands out one shared instance; the next line checks that two calls give the same
    // pointer.
    const auto& snapshot = RuleSnapshot::empty();
    EXPECT_EQ(snapshot.get(), RuleSnapshot::empty().get());
    EXPECT_EQ(
        snapshot->decide(std::optional<AppIdentity>(mail), "example.com", IPAddress::fromText("1.2.3.4"), 80),
        allowed(Kind::defaultAllow));
    // Even a flow with no app, host, address or port reaches the default allow.
    EXPECT_EQ(snapshot->decide(nullptr, std::nullopt, std::nullopt, std::nullopt),
              allowed(Kind::defaultAllow));
}

TEST(RuleSnapshotDecide, DeepHostsAndHostsWithoutRulesTrie) {
    // A rule 31 labels deep decides a host below it; a 40-label host is walked to depth 31 only.
    std::string deep = "example";
    // Prepends l0 to l29, one per pass, giving l29.….l0.example with 31 labels.
    for (int i = 0; i < 30; ++i) deep = "l" + std::to_string(i) + "." + deep;
    std::string deeper = deep;
    // Nine more labels, x0 to x8, make 40 in all; the extra labels must be passed over without
    // losing the match below them.
    for (int i = 0; i < 9; ++i) deeper = "x" + std::to_string(i) + "." + deeper;
    RuleSnapshot snapshot(rules({{.action = block, .app = mail, .domain = deep}}), {}, {}, {}, false, false);
    EXPECT_EQ(snapshot.decide(mail, deep, std::nullopt, 443), blocked(Kind::appDomainRule));
    EXPECT_EQ(snapshot.decide(mail, deeper, std::nullopt, 443), blocked(Kind::appDomainRule));
    // The bare parent label sits above the rule, so no rule covers it.
    EXPECT_EQ(snapshot.decide(mail, "example", std::nullopt, 443), allowed(Kind::defaultAllow));
}

}  // namespace
}  // namespace tovrin
