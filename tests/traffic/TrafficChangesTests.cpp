/*
 * Checks the JSON form of TrafficChanges (a token of epoch, sequence and starting hour, a
 * full-or-increment flag and a list of records), and how TrafficCache applies a run of such
 * answers. A full answer replaces the whole cache, while an increment replaces only the records of
 * the app and host pairs it names. Either way, the cache takes the answer's token. held and
 * test::describe turn records into sorted text so comparisons ignore order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TovrinCore/traffic/TrafficCache.h"
#include "TovrinCore/traffic/TrafficChanges.h"
#include "TovrinCore/values/DecodingError.h"
#include "tests/traffic/RecordFixtures.h"

namespace tovrin {
namespace {

using json = nlohmann::json;
using Token = TrafficChanges::Token;
using test::makeRecord;

const AppIdentity appA = test::appleApp("com.apple.Safari");

TEST(TrafficChanges, JSONForm) {
    // The token uses the extremes of uint64_t and int64_t so that the test shows both are written
    // and read back exactly. The written JSON below shows the record counters in the order
    // bytesIn, bytesOut, flows, blockedFlows.
    const TrafficChanges changes{
        .token = {.epoch = 18446744073709551615u, .sequence = 42, .fromHour = -9223372036854775807 - 1},
        .isFull = false,
        .records = {makeRecord(appA, "www.example.com", {1, 2, 3, 1}, BlockCause::rule, false, 10, 20)},
    };
    // The block cause appears as a plain number under lastBlockCause, and firstSeen and lastSeen
    // are written as floating values.
    const char* const written = R"({
        "token": {"epoch": 18446744073709551615, "sequence": 42, "fromHour": -9223372036854775808},
        "isFull": false,
        "records": [{"app": {"signer": {"apple": {}}, "identifier": "com.apple.Safari"}, "host": "www.example.com",
                     "hostIsAddress": false, "bytesIn": 1, "bytesOut": 2, "flows": 3, "blockedFlows": 1,
                     "firstSeen": 10.0, "lastSeen": 20.0, "lastBlockCause": 1}]})";
    const json expected = json::parse(written);
    EXPECT_EQ(changes.toJSON().dump(), nlohmann::ordered_json::parse(written).dump()) << "keys in field order";
    // Round trip through text into a key-sorted json, so reading does not rely on the written
    // order.
    EXPECT_EQ(TrafficChanges::fromJSON(json::parse(changes.toJSON().dump())), changes);

    for (const char* key : {"token", "isFull", "records"}) {
        json missing = expected;
        missing.erase(key);
        EXPECT_THROW(TrafficChanges::fromJSON(missing), DecodingError) << key;
    }
    // Each token field is required on its own; a token missing any one of them fails the whole
    // answer.
    for (const char* key : {"epoch", "sequence", "fromHour"}) {
        json missing = expected;
        missing["token"].erase(key);
        EXPECT_THROW(TrafficChanges::fromJSON(missing), DecodingError) << key;
    }
    const struct {
        const char* what;
        json changes;
    } wrong[] = {
        {"a negative epoch", json::parse(R"({"token": {"epoch": -1, "sequence": 0, "fromHour": 0}, "isFull": true, "records": []})")},
        {"a fractional hour", json::parse(R"({"token": {"epoch": 1, "sequence": 0, "fromHour": 0.5}, "isFull": true, "records": []})")},
        {"a flag as a number", json::parse(R"({"token": {"epoch": 1, "sequence": 0, "fromHour": 0}, "isFull": 1, "records": []})")},
        {"records as an object", json::parse(R"({"token": {"epoch": 1, "sequence": 0, "fromHour": 0}, "isFull": true, "records": {}})")},
        {"a record without a host", json::parse(R"({"token": {"epoch": 1, "sequence": 0, "fromHour": 0}, "isFull": true,
            "records": [{"hostIsAddress": false, "bytesIn": 1, "bytesOut": 2, "flows": 3, "blockedFlows": 1,
                         "firstSeen": 10, "lastSeen": 20}]})")},
    };
    // Each malformed answer is refused with DecodingError rather than being partly read.
    for (const auto& w : wrong) EXPECT_THROW(TrafficChanges::fromJSON(w.changes), DecodingError) << w.what;
}

// The cache's record order is not compared, so the descriptions are sorted first.
std::vector<std::string> held(const TrafficCache& cache) {
    auto records = cache.records();
    std::vector<std::string> lines = test::describe(records);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The steps share one cache and run in order, so each expected state builds on the one before it.
TEST(TrafficCache, AppliesAnswersOneAfterTheOther) {
    TrafficCache cache;
    EXPECT_FALSE(cache.token());
    EXPECT_TRUE(cache.records().empty());

    const auto a1 = makeRecord(appA, "a.example", {100, 0, 1, 0});
    const auto b1 = makeRecord(appA, "b.example", {200, 0, 2, 0});
    // This record has the same host as a1 but no app, so it forms its own pair and never replaces
    // a1.
    const auto bare = makeRecord(std::nullopt, "a.example", {5, 0, 1, 1});  // no app: another pair
    // The cache replaces a pair's record outright, without taking the larger counters or adding
    // them up.
    const auto a2 = makeRecord(appA, "a.example", {50, 0, 1, 0});          // lower counters still replace
    const auto c1 = makeRecord(appA, "c.example", {1, 0, 1, 0});
    const auto c2 = makeRecord(appA, "c.example", {2, 0, 2, 0});
    // Every answer shares epoch 9 and hour 0. Only the sequence grows, one step at a time.
    auto answer = [](uint64_t sequence, bool isFull, std::vector<TrafficRecord> records) {
        return TrafficChanges{.token = {.epoch = 9, .sequence = sequence, .fromHour = 0}, .isFull = isFull,
                              .records = std::move(records)};
    };
    const struct {
        const char* what;
        TrafficChanges answer;
        std::vector<TrafficRecord> expected;
    } steps[] = {
        {"a full answer fills the cache", answer(1, true, {a1, b1, bare}), {a1, b1, bare}},
        {"an increment replaces its pair's record and keeps the others", answer(2, false, {a2}), {a2, b1, bare}},
        {"an increment without records only moves the token", answer(3, false, {}), {a2, b1, bare}},
        {"of one pair named twice the later record stays", answer(4, false, {c1, c2}), {a2, b1, bare, c2}},
        {"a full answer drops the pairs it does not name", answer(5, true, {b1}), {b1}},
        {"an empty full answer empties the cache", answer(6, true, {}), {}},
    };
    for (const auto& step : steps) {
        cache.apply(step.answer);
        std::vector<std::string> expected = test::describe(step.expected);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(held(cache), expected) << step.what;
        // The token follows each answer even when the answer carries no records.
        EXPECT_EQ(cache.token(), step.answer.token) << step.what;
    }
}

}  // namespace
}  // namespace tovrin
