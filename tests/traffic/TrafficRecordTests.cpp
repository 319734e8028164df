/*
 * Tests TrafficRecord's opening state, its total that stops at the largest value, field-by-field
 * equality, and its JSON writer and reader. fullRecord fills every field, with bytesIn at 2^64-1,
 * and each test copies that baseline and changes one thing. The reader must accept keys in any
 * order, a null cause and whole doubles. It must refuse every malformed document listed, and
 * writing refuses dates that are not finite.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "TovrinCore/traffic/TrafficRecord.h"
#include "TovrinCore/values/DecodingError.h"
#include "TovrinCore/values/EncodingError.h"

namespace tovrin {
namespace {

using json = nlohmann::json;
using Signer = AppIdentity::Signer;

// Every optional field is set and bytesIn is 18446744073709551615, so the JSON must carry a count
// above the signed 64-bit range.
TrafficRecord fullRecord() {
    TrafficRecord record(AppIdentity(Signer::team("ABCDE12345"), "com.example.mail"), "imap.example.com", false,
                         740000000.25);
    record.bytesIn = 18446744073709551615u;
    record.bytesOut = 7;
    record.flows = 3;
    record.blockedFlows = 1;
    record.lastSeen = 740003599.5;
    record.lastBlockCause = BlockCause::organization;
    return record;
}

TEST(TrafficRecord, OpensWithNoCountsAndOneSighting) {
    // A new record starts with zero counters, no cause, and lastSeen equal to the first-sighting
    // date it was given.
    const TrafficRecord record(std::nullopt, "10.0.0.1", true, 42.5);
    EXPECT_EQ(record.flows, 0u);
    EXPECT_EQ(record.blockedFlows, 0u);
    EXPECT_EQ(record.totalBytes(), 0u);
    EXPECT_FALSE(record.lastBlockCause);
    EXPECT_EQ(record.firstSeen, 42.5);
    EXPECT_EQ(record.lastSeen, 42.5);
    EXPECT_TRUE(record.hostIsAddress);
}

TEST(TrafficRecord, TotalBytesStopsAtTheLargestCount) {
    TrafficRecord record;
    record.bytesIn = 40;
    record.bytesOut = 2;
    EXPECT_EQ(record.totalBytes(), 42u);
    // Plain addition of 18446744073709551615 + 2 would wrap to 1; totalBytes must stay at the
    // maximum instead.
    record.bytesIn = 18446744073709551615u;
    EXPECT_EQ(record.totalBytes(), 18446744073709551615u);
}

TEST(TrafficRecord, EqualityTakesEveryField) {
    const TrafficRecord base = fullRecord();
    EXPECT_EQ(base, fullRecord());
    // changed copies the baseline and applies one edit, so each inequality below isolates a single
    // field.
    auto changed = [&](auto change) {
        TrafficRecord other = base;
        change(other);
        return other;
    };
    EXPECT_NE(base, changed([](TrafficRecord& r) { r.lastSeen += 0.001; }));
    EXPECT_NE(base, changed([](TrafficRecord& r) { r.app.reset(); }));
    // Only the nested signer differs, so equality must compare the app's contents, not just
    // whether one is present.
    EXPECT_NE(base, changed([](TrafficRecord& r) { r.app->signer = Signer::team("OTHER"); }));
    EXPECT_NE(base, changed([](TrafficRecord& r) { r.lastBlockCause.reset(); }));
    EXPECT_NE(base, changed([](TrafficRecord& r) { r.hostIsAddress = true; }));
    EXPECT_NE(base, changed([](TrafficRecord& r) { r.blockedFlows = 0; }));
}

TEST(TrafficRecord, JSONKeysInFieldOrderAndRoundTrip) {
    const json full = fullRecord().toJSON();
    // The expected text is parsed as ordered_json, which keeps the written key order in its dump,
    // so equal strings require toJSON to emit keys in field order; the cause organization is
    // written as 3.
    EXPECT_EQ(fullRecord().toJSON().dump(),
              nlohmann::ordered_json::parse(R"({"app":{"signer":{"team":{"_0":"ABCDE12345"}},"identifier":"com.example.mail"},
        "host":"imap.example.com","hostIsAddress":false,"bytesIn":18446744073709551615,"bytesOut":7,
        "flows":3,"blockedFlows":1,"firstSeen":740000000.25,"lastSeen":740003599.5,"lastBlockCause":3})")
                  .dump());
    // The round trip goes through text, so the reader gets parsed numbers, including the unsigned
    // maximum.
    EXPECT_EQ(TrafficRecord::fromJSON(json::parse(full.dump())), fullRecord());
    // A reader takes the keys in any order: here the reverse of the written one.
    EXPECT_EQ(TrafficRecord::fromJSON(json::parse(R"({"lastBlockCause":3,"lastSeen":740003599.5,"firstSeen":740000000.25,
        "blockedFlows":1,"flows":3,"bytesOut":7,"bytesIn":18446744073709551615,"hostIsAddress":false,
        "host":"imap.example.com","app":{"identifier":"com.example.mail","signer":{"team":{"_0":"ABCDE12345"}}}})")),
              fullRecord());

    // With no app and no cause both keys are left out rather than written as null, and a negative
    // date still encodes.
    const TrafficRecord bare(std::nullopt, "?", true, -5.5);
    const json bareJSON = bare.toJSON();
    EXPECT_FALSE(bareJSON.contains("app"));
    EXPECT_FALSE(bareJSON.contains("lastBlockCause"));
    EXPECT_EQ(TrafficRecord::fromJSON(json::parse(bareJSON.dump())), bare);
}

// NaN and both infinities have no JSON number form; each date field is set on its own copy so both
// are checked.
TEST(TrafficRecord, WritingRefusesADateThatIsNotFinite) {
    for (const double date : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity()}) {
        TrafficRecord first = fullRecord();
        first.firstSeen = date;
        EXPECT_THROW(first.toJSON(), EncodingError) << date;
        TrafficRecord last = fullRecord();
        last.lastSeen = date;
        EXPECT_THROW(last.toJSON(), EncodingError) << date;
    }
}

TEST(TrafficRecord, ReadingRefusesWhatIsNoRecord) {
    const json good = fullRecord().toJSON();
    // with replaces or adds one key on a copy of a valid document, and without removes one.
    auto with = [&](const char* key, json value) {
        json copy = good;
        copy[key] = std::move(value);
        return copy;
    };
    auto without = [&](const char* key) {
        json copy = good;
        copy.erase(key);
        return copy;
    };
    // Causes decode from their raw numbers, so 2 is blocklist; a null cause reads as no cause.
    EXPECT_EQ(TrafficRecord::fromJSON(with("lastBlockCause", 2)).lastBlockCause, BlockCause::blocklist);
    EXPECT_EQ(TrafficRecord::fromJSON(with("lastBlockCause", nullptr)).lastBlockCause, std::nullopt);
    EXPECT_EQ(TrafficRecord::fromJSON(with("flows", 4.0)).flows, 4u);  // a whole number written as a double

    // Each entry breaks one rule: a cause of 0 or 6 or a string; a missing required key; a
    // negative, fractional or above-maximum count; a wrong type for the flag, host or date; an app
    // given as a plain string or an empty object; or a top level that is not an object.
    const json refused[] = {
        with("lastBlockCause", 0),  with("lastBlockCause", 6),    with("lastBlockCause", "2"),
        without("flows"),           without("host"),              without("hostIsAddress"),
        without("bytesIn"),         without("bytesOut"),          without("blockedFlows"),
        without("firstSeen"),       without("lastSeen"),          with("flows", -1),
        with("bytesIn", 1.5),       with("bytesOut", json::parse("18446744073709551616")),
        with("blockedFlows", "1"),  with("hostIsAddress", 0),     with("host", nullptr),
        with("firstSeen", "now"),   with("app", "apple:com.x"),   with("app", json::object()),
        json::array(),              json("record"),
    };
    for (const json& value : refused) EXPECT_THROW(TrafficRecord::fromJSON(value), DecodingError) << value.dump();
}

}  // namespace
}  // namespace tovrin
