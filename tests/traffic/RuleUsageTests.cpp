/*
 * Checks RuleUsage::matches, which counts the traffic a rule would have matched. The expected
 * count is blocked flows for a block rule and flows minus blocked flows, never below zero, for an
 * allow rule. It answers nullopt for rules with ports or a network. A table pins how app, signer
 * and domain conditions combine. A seeded random trial then compares the count with a spelled-out
 * reference that lower-cases both texts and matches the domain whole or after a dot.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "TovrinCore/traffic/RuleUsage.h"
#include "tests/traffic/RecordFixtures.h"

namespace tovrin {
namespace {

using Signer = AppIdentity::Signer;
using test::appleApp;
using test::makeRecord;
using test::randomRecord;
using test::teamApp;

// Only domain and action are set; every other condition is left empty.
Rule domainRule(const char* domain, RuleAction action) {
    return Rule(std::nullopt, std::nullopt, domain, std::nullopt, std::nullopt, action, std::nullopt, std::nullopt);
}

// example.com and mail.example.com fall under "example.com"; badexample.com does not, having no
// dot before the suffix.
const std::vector<TrafficRecord> exampleRecords = {
    makeRecord(std::nullopt, "example.com", {0, 0, 5, 3}),
    makeRecord(teamApp("T", "x"), "mail.example.com", {0, 0, 1, 1}),
    makeRecord(std::nullopt, "badexample.com", {0, 0, 2, 2}),
};

TEST(RuleUsage, CountsBlockedFlowsOfBlockRulesAndPassedFlowsOfAllowRules) {
    // Block counts blocked flows: 3 + 1 = 4. Allow counts passed flows: (5 - 3) + (1 - 1) = 2.
    EXPECT_EQ(RuleUsage::matches(domainRule("example.com", RuleAction::block), exampleRecords), 4u);
    EXPECT_EQ(RuleUsage::matches(domainRule("example.com", RuleAction::allow), exampleRecords), 2u);
    EXPECT_EQ(RuleUsage::matches(domainRule("example.com", RuleAction::block), {}), 0u);

    // Blocked 3 over flows 2 must give 0, not an unsigned wrap.
    const std::vector<TrafficRecord> moreBlockedThanFlows = {makeRecord(std::nullopt, "example.com", {0, 0, 2, 3})};
    EXPECT_EQ(RuleUsage::matches(domainRule("example.com", RuleAction::allow), moreBlockedThanFlows), 0u);
}

TEST(RuleUsage, RulesWithPortsOrANetworkCannotBeJudged) {
    Rule withPorts = domainRule("example.com", RuleAction::block);
    withPorts.ports = PortRange(443);
    EXPECT_EQ(RuleUsage::matches(withPorts, {}), std::nullopt);
    Rule withNetwork = domainRule("example.com", RuleAction::block);
    // fromText returns an optional, so the assert makes sure the rule really has a network before
    // it is judged.
    withNetwork.network = IPNetwork::fromText("10.0.0.0/8");
    ASSERT_TRUE(withNetwork.network);
    EXPECT_EQ(RuleUsage::matches(withNetwork, exampleRecords), std::nullopt);
}

TEST(RuleUsage, Conditions) {
    const auto safari = appleApp("com.apple.Safari");
    const auto mail = teamApp("T1", "com.example.mail");
    // Flow counts are powers of two, so each expected sum names its records: 34 = 2 + 32 is
    // Safari's two, 50 = 2 + 16 + 32 the Apple-signed ones, and 15 = 1 + 2 + 4 + 8 the four
    // non-address hosts.
    const std::vector<TrafficRecord> records = {
        makeRecord(std::nullopt, "example.com", {0, 0, 1, 1}),
        makeRecord(safari, "www.example.com", {0, 0, 2, 2}),
        makeRecord(mail, "example.com", {0, 0, 4, 4}),
        makeRecord(teamApp("T2", "com.example.mail"), "example.com", {0, 0, 8, 8}),
        makeRecord(appleApp("com.apple.Mail"), "10.0.0.1", {0, 0, 16, 16}, std::nullopt, true),
        makeRecord(safari, "a.example.com", {0, 0, 32, 32}, std::nullopt, true),
    };
    const struct {
        std::optional<AppIdentity> app;
        std::optional<Signer> signer;
        std::optional<std::string> domain;
        uint64_t count;
        const char* why;
    } cases[] = {
        {safari, std::nullopt, std::nullopt, 34, "an app: its records only, none without an app"},
        {std::nullopt, Signer::apple(), std::nullopt, 50, "Apple: every Apple-signed app"},
        {std::nullopt, Signer::team("T1"), std::nullopt, 4, "a team: only that team's apps"},
        {std::nullopt, std::nullopt, "example.com", 15, "a domain alone also counts records without an app"},
        {std::nullopt, std::nullopt, "EXAMPLE.COM", 15, "letters compared without case"},
        {std::nullopt, std::nullopt, "com", 15, "names below the domain match"},
        {std::nullopt, std::nullopt, "0.0.1", 0, "an address never matches a domain, however its text ends"},
        {safari, std::nullopt, "example.com", 2, "app and domain"},
        {safari, Signer::team("T1"), std::nullopt, 0, "app and signer must both hold"},
        {std::nullopt, std::nullopt, "", 0, "an empty domain matches nothing"},
    };
    for (const auto& c : cases) {
        // Block rules with only the case's app and domain set, so the count is the blocked flows
        // of matching records.
        Rule rule(c.app, std::nullopt, c.domain, std::nullopt, std::nullopt, RuleAction::block, 1.0, std::nullopt);
        rule.signer = c.signer;  // kept beside the app, as a rule read from a file may have it
        EXPECT_EQ(RuleUsage::matches(rule, records), c.count) << c.why;
    }
}

// The slow reference: the domain test spelt out with lower-cased texts.
std::string lowered(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}
// Example: "badexample.com" against "example.com" leaves 'd' before the suffix, which is no dot,
// so it is false. "a.b.example.co.uk" against "co.uk" has a '.' before the suffix at index 11, so
// it is true.
bool underDomain(const std::string& host, const std::string& domain) {
    std::string name = lowered(host);
    // One trailing dot on the host is ignored, so "example.com." matches like "example.com".
    if (!name.empty() && name.back() == '.') name.pop_back();
    const std::string want = lowered(domain);
    if (want.empty()) return false;
    if (name == want) return true;
    return name.size() > want.size() && name.compare(name.size() - want.size(), want.size(), want) == 0 &&
           name[name.size() - want.size() - 1] == '.';
}

TEST(RuleUsage, AgreesWithCountingByBruteForce) {
    // "0.1" and "?" end pool hosts that are usually addresses, so they match only when a record is
    // not flagged an address.
    const std::vector<std::optional<std::string>> domains = {std::nullopt,  "example.com", "EXAMPLE.com", "co.uk",
                                                             "example.co.uk", "com",       "0.1",         "?"};
    const std::vector<std::optional<Signer>> signers = {std::nullopt, Signer::apple(), Signer::unverified(),
                                                        Signer::team("ABCDE12345")};
    // A fixed seed makes each run draw the same trials.
    std::mt19937_64 random(103);
    for (int trial = 0; trial < 400; ++trial) {
        std::vector<TrafficRecord> records;
        // Between 0 and 39 records, so empty traffic is among the trials.
        const int count = static_cast<int>(random() % 40);
        for (int i = 0; i < count; ++i) records.push_back(randomRecord(random));
        const auto& apps = test::appPool();
        Rule rule(random() % 2 ? apps[random() % apps.size()] : std::nullopt, std::nullopt,
                  domains[random() % domains.size()], std::nullopt, std::nullopt,
                  random() % 2 ? RuleAction::allow : RuleAction::block, std::nullopt, std::nullopt);
        rule.signer = signers[random() % signers.size()];

        // Applies each condition the rule sets, skipping any record that fails one, then adds that
        // record's flows as matches should.
        uint64_t expected = 0;
        for (const auto& record : records) {
            if (rule.app && !(record.app && *record.app == *rule.app)) continue;
            if (rule.signer && !(record.app && record.app->signer == *rule.signer)) continue;
            if (rule.domain && (record.hostIsAddress || !underDomain(record.host, *rule.domain))) continue;
            if (rule.action == RuleAction::block)
                expected += record.blockedFlows;
            else if (record.flows > record.blockedFlows)
                expected += record.flows - record.blockedFlows;
        }
        // The trial number identifies which drawn case failed.
        EXPECT_EQ(RuleUsage::matches(rule, records), expected) << "trial " << trial;
    }
}

}  // namespace
}  // namespace tovrin
