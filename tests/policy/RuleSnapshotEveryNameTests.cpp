// Which flows the rule index decides the same way whatever host name they carry: the filter decides
// those at once instead of waiting for their first bytes. A decision for every name must hold for
// every name the rules, lists and policy know (and others); where the table expects none, some
// name could change the action.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "TovrinCore/policy/RuleSnapshot.h"
#include "tests/policy/SnapshotFixtures.h"

namespace tovrin {
namespace {

using namespace test;
constexpr auto allow = RuleAction::allow;
constexpr auto block = RuleAction::block;

// One flow whose app, address and port are known and whose host name is left out.
struct Flow {
    std::optional<AppIdentity> app;
    // Kept as text and parsed with IPAddress::fromText inside the test.
    std::string address;
    uint16_t port = 443;
    // The action every name gets; none when a name could change it.
    std::optional<RuleAction> everyName;
};

using Scenario = SnapshotScenario<Flow>;

const AppIdentity mail = teamApp("com.example.mail");
const AppIdentity chat = teamApp("com.example.chat");
const AppIdentity safari = appleApp("com.apple.Safari");
const AppIdentity script = pathApp("/usr/local/bin/fetch");
// The empty action marks flows whose outcome a name could change, where decisionForEveryName must
// return none.
const std::optional<RuleAction> byName;

// Where the address, app and port already fix the outcome, a flow expects that action; where a
// domain rule, list or policy domain could still match, it expects byName. An allow that only
// repeats the default, such as an allow with no wider block around it, leaves the answer fixed. A
// domain allow under a wider block, an enabled or required list, a policy domain block, or a
// domain allow under the user's block-everything leaves it open.
std::vector<Scenario> scenarios() {
    // The app-scoped allow of ok.example leaves mail waiting on its name but not chat, which the
    // address block settles. In "block new apps", the path-only app and the flow with no app are
    // blocked whatever their name, while Safari waits on its name because of the enabled list.
    return {
        {.name = "no rules: nothing reads a name",
         .flows = {{mail, "192.0.2.1", 443, allow}, {std::nullopt, "192.0.2.1", 443, allow}}},
        {.name = "a domain blocked for every app",
         .rules = {{.action = block, .domain = "blocked.example"}},
         .flows = {{mail, "192.0.2.1", 443, byName}}},
        {.name = "an address range blocked for every app",
         .rules = {{.action = block, .network = "203.0.113.0/24"}},
         .flows = {{mail, "203.0.113.9", 443, block}, {mail, "198.51.100.1", 443, allow}}},
        {.name = "an address range blocked, a domain allowed for every app",
         .rules = {{.action = block, .network = "203.0.113.0/24"}, {.action = allow, .domain = "ok.example"}},
         .flows = {{mail, "203.0.113.9", 443, byName}, {mail, "198.51.100.1", 443, allow}}},
        {.name = "an address range blocked, a domain allowed on its port for one app",
         .rules = {{.action = block, .network = "203.0.113.0/24"},
                   {.action = allow, .app = mail, .domain = "ok.example", .ports = std::pair{443, 443}}},
         .flows = {{mail, "203.0.113.9", 443, byName}, {chat, "203.0.113.9", 443, block}}},
        {.name = "an app blocked everywhere",
         .rules = {{.action = block, .app = mail}},
         .flows = {{mail, "192.0.2.1", 443, block}, {chat, "192.0.2.1", 443, allow}}},
        {.name = "an app blocked everywhere but one domain",
         .rules = {{.action = block, .app = mail}, {.action = allow, .app = mail, .domain = "ok.example"}},
         .flows = {{mail, "192.0.2.1", 443, byName}, {chat, "192.0.2.1", 443, allow}}},
        {.name = "a signer blocked everywhere, an every-app domain allowed",
         .rules = {{.action = block, .signer = AppIdentity::Signer::team("TEAM000001")},
                   {.action = allow, .domain = "ok.example"}},
         .flows = {{mail, "192.0.2.1", 443, byName}, {safari, "192.0.2.1", 443, allow}}},
        {.name = "a port blocked for every app",
         .rules = {{.action = block, .ports = std::pair{25, 25}}},
         .flows = {{mail, "192.0.2.1", 25, block}, {mail, "192.0.2.1", 443, allow}}},
        {.name = "block everything",
         .blockEverything = true,
         .flows = {{mail, "192.0.2.1", 443, block}, {mail, "127.0.0.1", 443, allow}}},
        {.name = "block everything but a domain",
         .rules = {{.action = allow, .domain = "ok.example"}},
         .blockEverything = true,
         .flows = {{mail, "192.0.2.1", 443, byName}}},
        {.name = "block new apps, with a list",
         .blockNewApps = true,
         .enabledLists = {"ads"},
         .lists = {{"ads", {"ads.example"}}},
         .flows = {{script, "192.0.2.1", 443, block},
                   {std::nullopt, "192.0.2.1", 443, block},
                   {safari, "192.0.2.1", 443, byName}}},
        {.name = "a list for one app",
         .lists = {{"ads", {"ads.example"}}},
         .flows = {{mail, "192.0.2.1", 443, allow}}},
        {.name = "an app allowed everywhere under a list for every app",
         .rules = {{.action = allow, .app = mail}},
         .enabledLists = {"ads"},
         .lists = {{"ads", {"ads.example"}}},
         .flows = {{mail, "192.0.2.1", 443, byName}}},
        {.name = "the organization blocks an app and allows a domain",
         .policy = policyWith([](OrganizationPolicy& p) {
             // Blocking chat by bundle id fixes chat's flows whatever the name.
             p.blockedApps = {"com.example.chat"};
             // Allowing ok.example only repeats the default allow for mail, so mail is allow for
             // every name.
             p.allowedDomains = {"ok.example"};
         }),
         .flows = {{chat, "192.0.2.1", 443, block}, {mail, "192.0.2.1", 443, allow}}},
        {.name = "the organization blocks a domain under a user's allow of everything",
         .rules = {{.action = allow, .app = mail}},
         .policy = policyWith([](OrganizationPolicy& p) { p.blockedDomains = {"blocked.example"}; }),
         .flows = {{mail, "192.0.2.1", 443, byName}}},
        {.name = "the organization blocks everything but the local network",
         .rules = {{.action = allow, .domain = "ok.example"}},
         .policy = policyWith([](OrganizationPolicy& p) {
             p.blockEverything = true;
             p.allowLocalNetwork = true;
         }),
         .flows = {{mail, "192.0.2.1", 443, block}, {mail, "192.168.1.5", 443, allow}}},
        {.name = "the organization blocks everything but a domain",
         .policy = policyWith([](OrganizationPolicy& p) {
             p.blockEverything = true;
             // Unlike the user's allow in the scenario above, a policy allowedDomains entry opens
             // a name under the policy's blockEverything, so the outcome waits on the name.
             p.allowedDomains = {"ok.example"};
         }),
         .flows = {{mail, "192.0.2.1", 443, byName}}},
        {.name = "the organization requires a list",
         .lists = {{"ads", {"ads.example"}}},
         .policy = policyWith([](OrganizationPolicy& p) { p.requiredBlocklists = {"ads"}; }),
         .flows = {{mail, "192.0.2.1", 443, byName}}},
        {.name = "a protected app under every block",
         .rules = {{.action = block, .network = "0.0.0.0/0"}, {.action = allow, .domain = "ok.example"}},
         .blockEverything = true,
         .policy = policyWith([](OrganizationPolicy& p) { p.blockedApps = {"com.apple.Safari"}; }),
         .protectedApps = {safari},
         .flows = {{safari, "192.0.2.1", 443, allow}, {mail, "192.0.2.1", 443, byName}}},
    };
}

// The names a flow of the scenario could carry that its rules, lists and policy know, names below
// them, and names they do not know; none is the flow without a name.
std::vector<std::optional<std::string>> namesOf(const Scenario& scenario) {
    // Seeded with a name nothing mentions and the bare label "example", which sits above every
    // .example domain the scenarios use.
    std::set<std::string> known = {"unrelated.example", "example"};
    for (const RuleSpec& rule : scenario.rules) {
        if (rule.domain) known.insert(*rule.domain);
    }
    // Names listed in any blocklist, whether enabled or not.
    for (const Blocklist& list : scenario.lists) known.insert(list.domains.begin(), list.domains.end());
    // Only the policy's domain sets hold host names; blocked apps and required list names are not
    // added.
    if (scenario.policy) {
        known.insert(scenario.policy->blockedDomains.begin(), scenario.policy->blockedDomains.end());
        known.insert(scenario.policy->allowedDomains.begin(), scenario.policy->allowedDomains.end());
    }
    // The nameless flow comes first; the set keeps each known name once and in sorted order.
    std::vector<std::optional<std::string>> names = {std::nullopt};
    for (const std::string& name : known) {
        names.emplace_back(name);
        names.emplace_back("www." + name);
    }
    return names;
}

TEST(RuleSnapshotEveryName, DecidesAFlowWithoutItsNameOnlyWhenNoNameCouldChangeIt) {
    for (const Scenario& scenario : scenarios()) {
        SCOPED_TRACE(scenario.name);
        const auto snapshot = compileScenario(scenario);
        for (const Flow& flow : scenario.flows) {
            // storageKey names the app in the trace; a flow with no app prints "no app".
            SCOPED_TRACE((flow.app ? flow.app->storageKey() : std::string("no app")) + " " + flow.address +
                         ":" + std::to_string(flow.port));
            const std::optional<IPAddress> address = IPAddress::fromText(flow.address);
            // Asked with only the app, address and port; an empty result means some name could
            // change the action.
            const std::optional<Decision> everyName =
                snapshot->decisionForEveryName(flow.app, address, flow.port);
            // Only the action is compared with the table, and an empty result must meet byName.
            EXPECT_EQ(everyName ? std::optional(everyName->action) : std::nullopt, flow.everyName);
            // With no decision for every name, there is nothing to hold the names against.
            if (!everyName) continue;
            // The decision for every name must equal the one decide gives the nameless flow.
            EXPECT_EQ(*everyName, snapshot->decide(flow.app, std::nullopt, address, flow.port));
            for (const std::optional<std::string>& name : namesOf(scenario)) {
                // For each named flow only the action must agree; the streamed name shows which
                // one differed.
                EXPECT_EQ(snapshot->decide(flow.app, name, address, flow.port).action, everyName->action)
                    << name.value_or("no name");
            }
        }
    }
}

}  // namespace
}  // namespace tovrin
