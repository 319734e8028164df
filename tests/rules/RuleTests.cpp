/*
 * Tests RuleAction's raw numbers, words and JSON reading, and Rule's constructor, expiry check,
 * plainness, equality, hashing and JSON form. The constructor keeps only one member of each
 * precedence pair: app over signer and domain over network. JSON reading keeps whatever the
 * document holds, so a rule read from a file can carry both members. Any malformed key makes
 * reading throw a DecodingError instead of being dropped.
 */
#include <gtest/gtest.h>

#include <string>

#include <absl/container/flat_hash_set.h>

#include "TovrinCore/rules/Rule.h"
#include "TovrinCore/rules/RuleAction.h"
#include "TovrinCore/values/DecodingError.h"

namespace tovrin {
namespace {

using json = nlohmann::json;

const AppIdentity kBrowser(AppIdentity::Signer::team("TEAM1"), "com.example.browser");

// A rule with no condition at all, used as the base that single-field tests change.
Rule blockRule() {
    return Rule(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, RuleAction::block,
                std::nullopt, std::nullopt);
}

// Only 1 and 2 map to actions; 0, 3 and 255 give nullopt.
TEST(RuleAction, RawValuesAndOpposite) {
    EXPECT_EQ(RuleActions::rawValue(RuleAction::allow), 1);
    EXPECT_EQ(RuleActions::rawValue(RuleAction::block), 2);
    EXPECT_EQ(RuleActions::fromRawValue(1), RuleAction::allow);
    EXPECT_EQ(RuleActions::fromRawValue(2), RuleAction::block);
    for (int raw : {0, 3, 255}) EXPECT_EQ(RuleActions::fromRawValue(static_cast<uint8_t>(raw)), std::nullopt);
    EXPECT_EQ(RuleActions::opposite(RuleAction::allow), RuleAction::block);
    EXPECT_EQ(RuleActions::opposite(RuleAction::block), RuleAction::allow);
    EXPECT_EQ(RuleActions::toJSON(RuleAction::allow), json("allow"));
    EXPECT_EQ(RuleActions::toJSON(RuleAction::block), json("block"));
}

// Actions read from a lower-case word or from the number 1 or 2, and a whole-valued float such as
// 2.0 counts as that number.
TEST(RuleAction, ReadsWordsAndNumbers) {
    EXPECT_EQ(RuleActions::fromJSON(json("allow")), RuleAction::allow);
    EXPECT_EQ(RuleActions::fromJSON(json("block")), RuleAction::block);
    EXPECT_EQ(RuleActions::fromJSON(json(1)), RuleAction::allow);
    EXPECT_EQ(RuleActions::fromJSON(json(2)), RuleAction::block);
    EXPECT_EQ(RuleActions::fromJSON(json(2.0)), RuleAction::block);

    // A value of the wrong JSON type is a type mismatch, while a string or number of the right
    // type that names no action is corrupted data, and the description appends the word as read.
    // Numbers that are negative, above 255 or not whole fail in the numeric reader before any
    // action lookup, so their message lacks the unknown action wording.
    const struct {
        json value;
        DecodingError::Kind kind;
        std::string description;  // empty: the numeric reader's own wording
    } failures[] = {
        {json("Allow"), DecodingError::Kind::dataCorrupted, "unknown action Allow"},
        {json(""), DecodingError::Kind::dataCorrupted, "unknown action "},
        {json(3), DecodingError::Kind::dataCorrupted, "unknown action"},
        {json(0), DecodingError::Kind::dataCorrupted, "unknown action"},
        {json(true), DecodingError::Kind::typeMismatch, ""},
        {json::object(), DecodingError::Kind::typeMismatch, ""},
        {json::array({1}), DecodingError::Kind::typeMismatch, ""},
        {json(256), DecodingError::Kind::dataCorrupted, ""},
        {json(-1), DecodingError::Kind::dataCorrupted, ""},
        {json(1.5), DecodingError::Kind::dataCorrupted, ""},
    };
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.value.dump());
        // A read that succeeds is a failure in its own right; otherwise both the kind and the
        // wording are checked.
        try {
            RuleActions::fromJSON(failure.value);
            ADD_FAILURE() << "read without error";
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), failure.kind);
            if (failure.description.empty()) {
                EXPECT_EQ(std::string(error.what()).find("unknown action"), std::string::npos)
                    << error.what();
            } else {
                EXPECT_EQ(error.description(), failure.description);
            }
        }
    }
}

// Given both members of each pair, the constructor keeps app and domain and drops signer and
// network, while ports and both dates pass through unchanged.
TEST(Rule, ConstructorAppliesPrecedences) {
    const auto network = IPNetwork::fromText("10.0.0.0/8");
    const Rule rule(kBrowser, AppIdentity::Signer::apple(), "example.com", network, PortRange(443),
                    RuleAction::allow, 100, 50);
    EXPECT_EQ(rule.app, kBrowser);
    EXPECT_EQ(rule.signer, std::nullopt);
    EXPECT_EQ(rule.domain, "example.com");
    EXPECT_EQ(rule.network, std::nullopt);
    EXPECT_EQ(rule.ports, PortRange(443));
    EXPECT_EQ(rule.expires, 100);
    EXPECT_EQ(rule.created, 50);

    // With app and domain absent, signer and network are kept.
    const Rule signerOnly(std::nullopt, AppIdentity::Signer::apple(), std::nullopt, network, std::nullopt,
                          RuleAction::block, std::nullopt, std::nullopt);
    EXPECT_EQ(signerOnly.signer, AppIdentity::Signer::apple());
    EXPECT_EQ(signerOnly.network, network);
}

// A rule without expiry is never expired, even at 1e12; one with expiry 1000 is not expired at
// 999.999 but is from exactly 1000 on.
TEST(Rule, ExpiresAtItsInstant) {
    auto rule = blockRule();
    EXPECT_FALSE(rule.isExpired(1e12));
    rule.expires = 1000.0;
    EXPECT_FALSE(rule.isExpired(999.999));
    EXPECT_TRUE(rule.isExpired(1000.0));
    EXPECT_TRUE(rule.isExpired(1001.0));
}

// Plainness depends only on signer, network and ports, not on app, domain or dates. Even a range
// holding only port 0 makes a rule conditional.
TEST(Rule, PlainIgnoresAppDomainAndDates) {
    Rule rule(kBrowser, std::nullopt, "example.com", std::nullopt, std::nullopt, RuleAction::allow, 5, 1);
    EXPECT_TRUE(rule.isPlain());
    EXPECT_TRUE(blockRule().isPlain());
    auto withSigner = blockRule();
    withSigner.signer = AppIdentity::Signer::unverified();
    auto withNetwork = blockRule();
    withNetwork.network = IPNetwork::fromText("::1");
    auto withPorts = blockRule();
    withPorts.ports = PortRange(0);
    for (const auto& r : {withSigner, withNetwork, withPorts}) EXPECT_FALSE(r.isPlain());
}

// Each variant differs from the base in one field, including absent against present and the letter
// case of the domain. The set ends with 7 members, so equality and KeyedHash both tell every
// variant apart.
TEST(Rule, EqualityAndHashingCoverEveryField) {
    Rule base(kBrowser, std::nullopt, "example.com", std::nullopt, PortRange(443), RuleAction::block, 10, 1);
    std::vector<Rule> variants(6, base);
    variants[0].created = 2;
    variants[1].created = std::nullopt;
    variants[2].expires = std::nullopt;
    variants[3].action = RuleAction::allow;
    variants[4].domain = "Example.com";
    variants[5].signer = AppIdentity::Signer::team("TEAM1");

    absl::flat_hash_set<Rule, KeyedHash> set{base};
    for (const auto& variant : variants) {
        EXPECT_NE(variant, base);
        set.insert(variant);
    }
    EXPECT_EQ(set.size(), 1 + variants.size());
    EXPECT_TRUE(set.contains(base));
    // -0 and +0 are equal dates and must land in the same bucket.
    auto negativeZero = base;
    negativeZero.created = -0.0;
    auto positiveZero = base;
    positiveZero.created = 0.0;
    EXPECT_EQ(negativeZero, positiveZero);
    EXPECT_EQ(KeyedHash{}(negativeZero), KeyedHash{}(positiveZero));
}

// Absent fields are left out rather than written as null, so the unconditional block writes only
// its action.
TEST(Rule, JSONWritesOnlyPresentFields) {
    EXPECT_EQ(blockRule().toJSON(), json::parse(R"({"action":"block"})"));
    // Comparing dumps rather than JSON values also checks key order and number form, so the
    // whole-number creation date must be written as 700000000.0.
    const Rule rule(kBrowser, std::nullopt, "example.com", std::nullopt, *PortRange::make(80, 90),
                    RuleAction::allow, 750000000.5, 700000000);
    // Keys in field order.
    EXPECT_EQ(rule.toJSON().dump(), nlohmann::ordered_json::parse(R"({
        "app": {"signer": {"team": {"_0": "TEAM1"}}, "identifier": "com.example.browser"},
        "domain": "example.com", "ports": {"lower": 80, "upper": 90}, "action": "allow",
        "expires": 750000000.5, "created": 700000000.0})")
                                        .dump());
    EXPECT_EQ(Rule::fromJSON(rule.toJSON()), rule);
}

// Reading keeps both app and signer and both domain and network, takes the action from the number
// 2, and ignores the unknown key. Writing keeps both members too, since the round trip compares
// equal.
TEST(Rule, JSONKeepsBothMembersOfAPrecedencePair) {
    const auto rule = Rule::fromJSON(json::parse(R"({
        "app": {"signer": {"apple": {}}, "identifier": "com.apple.Safari"},
        "signer": {"unverified": {}}, "domain": "example.com", "network": "10.1.0.0/16",
        "action": 2, "unknown": [1, 2]})"));
    EXPECT_EQ(rule.app, AppIdentity(AppIdentity::Signer::apple(), "com.apple.Safari"));
    EXPECT_EQ(rule.signer, AppIdentity::Signer::unverified());
    EXPECT_EQ(rule.domain, "example.com");
    EXPECT_EQ(rule.network, IPNetwork::fromText("10.1.0.0/16"));
    EXPECT_EQ(rule.action, RuleAction::block);
    EXPECT_EQ(Rule::fromJSON(rule.toJSON()), rule);
}

// An explicit null for any optional key reads the same as leaving the key out.
TEST(Rule, JSONNullCountsAsAbsent) {
    const auto rule = Rule::fromJSON(json::parse(
        R"({"app":null,"signer":null,"domain":null,"network":null,"ports":null,"action":"allow","expires":null,"created":null})"));
    EXPECT_EQ(rule, Rule(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                         RuleAction::allow, std::nullopt, std::nullopt));
}

// Each document breaks one thing: the action is missing, null or unknown, a field has the wrong
// type, a prefix is out of range, or a domain stands where a network is expected. Others give
// ports without an upper bound, a signer case without its value or with two cases, an app without
// signer, dates as text or bool, or a top level that is not an object.
TEST(Rule, JSONFailsOnAnyMalformedKey) {
    for (const char* text : {
             R"({})",
             R"({"action":null})",
             R"({"action":"deny"})",
             R"({"action":"allow","domain":5})",
             R"({"action":"allow","network":"10.0.0.0/33"})",
             R"({"action":"allow","network":"example.com"})",
             R"({"action":"allow","ports":"80-90"})",
             R"({"action":"allow","ports":{"lower":1}})",
             R"({"action":"allow","signer":{"team":{}}})",
             R"({"action":"allow","signer":{"apple":{},"unverified":{}}})",
             R"({"action":"allow","app":{"identifier":"x"}})",
             R"({"action":"allow","expires":"2024-01-01T00:00:00Z"})",
             R"({"action":"allow","created":true})",
             R"([])",
             R"("allow")",
         }) {
        EXPECT_THROW(Rule::fromJSON(json::parse(text)), DecodingError) << text;
    }
}

}  // namespace
}  // namespace tovrin
