/*
 * Checks the stored numbers 1 to 5 of the block causes and their JSON form as a bare integer. It
 * also checks which decisions yield a cause, and which account a user id's traffic is credited to.
 */
#include <gtest/gtest.h>

#include <optional>

#include "TovrinCore/traffic/BlockCause.h"
#include "TovrinCore/traffic/TrafficOwner.h"
#include "TovrinCore/values/DecodingError.h"

namespace tovrin {
namespace {

using Kind = Decision::Reason::Kind;

// Only 1 to 5 map to a cause. 258 shows that a value is not cut down to its low byte, and
// INT64_MIN that large negatives are refused. Each known cause must also turn back into the same
// number.
TEST(BlockCause, NumbersAreTheStoredOnes) {
    const struct {
        int64_t raw;
        std::optional<BlockCause> cause;
    } cases[] = {
        {1, BlockCause::rule},         {2, BlockCause::blocklist},         {3, BlockCause::organization},
        {4, BlockCause::newApp},       {5, BlockCause::everythingBlocked}, {0, std::nullopt},
        {6, std::nullopt},             {-1, std::nullopt},                 {7, std::nullopt},
        {256 + 2, std::nullopt},       {INT64_MIN, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BlockCauses::fromRawValue(c.raw), c.cause) << c.raw;
        if (c.cause) {
            EXPECT_EQ(BlockCauses::rawValue(*c.cause), c.raw);
        }
    }
}

TEST(BlockCause, JSONIsTheBareNumber) {
    EXPECT_EQ(BlockCauses::toJSON(BlockCause::newApp).dump(), "4");
    EXPECT_EQ(BlockCauses::fromJSON(nlohmann::json::parse("3")), BlockCause::organization);
    // Reading refuses numbers outside 1 to 5, fractions, quoted numbers, null, booleans, arrays
    // and a float too large for any cause. Every one of these raises DecodingError.
    for (const char* text : {"0", "6", "-2", "2.5", "\"2\"", "null", "true", "[2]", "1e30"})
        EXPECT_THROW(BlockCauses::fromJSON(nlohmann::json::parse(text)), DecodingError) << text;
}

// An allow decision never has a block cause. A block gets one unless its reason is protectedApp or
// defaultAllow. The three rule kinds all collapse to BlockCause::rule.
TEST(BlockCause, OfADecision) {
    const struct {
        RuleAction action;
        Decision::Reason reason;
        std::optional<BlockCause> cause;
    } cases[] = {
        {RuleAction::block, Decision::Reason::blocklist("pomvel-pro"), BlockCause::blocklist},
        {RuleAction::block, Kind::appDomainRule, BlockCause::rule},
        {RuleAction::block, Kind::appRule, BlockCause::rule},
        {RuleAction::block, Kind::domainRule, BlockCause::rule},
        {RuleAction::block, Kind::protectedApp, std::nullopt},
        {RuleAction::block, Kind::organization, BlockCause::organization},
        {RuleAction::block, Kind::newApp, BlockCause::newApp},
        {RuleAction::block, Kind::everythingBlocked, BlockCause::everythingBlocked},
        {RuleAction::block, Kind::defaultAllow, std::nullopt},
        {RuleAction::allow, Decision::Reason::blocklist("pomvel-pro"), std::nullopt},
        {RuleAction::allow, Kind::organization, std::nullopt},
        {RuleAction::allow, Kind::everythingBlocked, std::nullopt},
        {RuleAction::allow, Kind::appRule, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BlockCauses::of(Decision{c.action, c.reason}), c.cause)
            << RuleActions::word(c.action) << " " << c.reason.name();
    }
}

// User ids from 501 up to 4294967039 own their own traffic. Ids below 501, and ids from 4294967040
// to the top of the 32-bit range, are credited to system, which is 0.
TEST(TrafficOwner, LoginAccountsOwnTheirTrafficAndTheSystemTheRest) {
    const struct {
        uint32_t uid;
        uint32_t owner;
    } cases[] = {
        {0, 0},           {1, 0},          {500, 0},          {501, 501},           {502, 502},
        {65534, 65534},   {4294967039u, 4294967039u},         {4294967040u, 0},     {4294967294u, 0},
        {4294967295u, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(TrafficOwner::of(c.uid), c.owner) << c.uid;
    static_assert(TrafficOwner::system == 0);
}

}  // namespace
}  // namespace tovrin
