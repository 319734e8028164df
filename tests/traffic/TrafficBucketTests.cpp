/*
 * Checks TrafficBucket: a new bucket starts at zero with no top app, its byte total saturates, and
 * its JSON form writes keys in field order, reads them back in any order, leaves out topApp when
 * there is none, ignores unknown keys and refuses missing, mistyped or non-finite values.
 * fullBucket sets every field and serves as the reference value for each round trip.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "TovrinCore/traffic/TrafficBucket.h"
#include "TovrinCore/values/DecodingError.h"
#include "TovrinCore/values/EncodingError.h"

namespace tovrin {
namespace {

using json = nlohmann::json;

TrafficBucket fullBucket() {
    TrafficBucket bucket(740000000);
    // The largest uint64_t value, so that adding bytesOut in totalBytes would overflow.
    bucket.bytesIn = 18446744073709551615u;
    bucket.bytesOut = 7;
    bucket.flows = 3;
    bucket.blockedFlows = 1;
    bucket.topApp = AppIdentity(AppIdentity::Signer::team("ABCDE12345"), "com.example.mail");
    bucket.topAppBytes = 12;
    return bucket;
}

TEST(TrafficBucket, StartsEmpty) {
    const TrafficBucket bucket(-3600);
    EXPECT_EQ(bucket.id(), -3600);
    EXPECT_EQ(bucket.totalBytes(), 0u);
    EXPECT_EQ(bucket.flows + bucket.blockedFlows + bucket.topAppBytes, 0u);
    EXPECT_FALSE(bucket.topApp);
    // The sum saturates instead of wrapping: the largest value plus 7 would wrap to 6, but the
    // total stays at the largest value.
    EXPECT_EQ(fullBucket().totalBytes(), 18446744073709551615u) << "stops at the largest count";
}

TEST(TrafficBucket, JSONKeysInFieldOrderAndRoundTrip) {
    const json full = fullBucket().toJSON();
    // The expected text is parsed as ordered_json so its dump keeps the written key order, which
    // makes the comparison check the order as well as the values; start is written as a floating
    // number.
    EXPECT_EQ(fullBucket().toJSON().dump(),
              nlohmann::ordered_json::parse(R"({"start":740000000.0,"bytesIn":18446744073709551615,"bytesOut":7,"flows":3,
        "blockedFlows":1,"topApp":{"signer":{"team":{"_0":"ABCDE12345"}},"identifier":"com.example.mail"},
        "topAppBytes":12})")
                  .dump());
    // Parsing into a plain json sorts the keys, so this read already differs from the written
    // order.
    EXPECT_EQ(TrafficBucket::fromJSON(json::parse(full.dump())), fullBucket());
    // The start is written here as an integer, and reading still accepts it.
    EXPECT_EQ(TrafficBucket::fromJSON(json::parse(R"({"topAppBytes":12,"topApp":{"identifier":"com.example.mail",
        "signer":{"team":{"_0":"ABCDE12345"}}},"blockedFlows":1,"flows":3,"bytesOut":7,"bytesIn":18446744073709551615,
        "start":740000000})")),
              fullBucket())
        << "keys in any order";

    // A bucket with no top app can still have topAppBytes, and the two are written independently.
    TrafficBucket bare(0.5);
    bare.topAppBytes = 900;  // traffic without an identified app was the largest
    const json bareJSON = bare.toJSON();
    EXPECT_FALSE(bareJSON.contains("topApp"));
    EXPECT_EQ(TrafficBucket::fromJSON(json::parse(bareJSON.dump())), bare);

    json extra = full;
    extra["spike"] = true;
    EXPECT_EQ(TrafficBucket::fromJSON(extra), fullBucket()) << "unknown keys are ignored";
}

TEST(TrafficBucket, ReadingRefusesWhatIsNoBucket) {
    const json good = fullBucket().toJSON();
    // topApp is absent from this list because a bucket without it is valid.
    for (const char* key : {"start", "bytesIn", "bytesOut", "flows", "blockedFlows", "topAppBytes"}) {
        json missing = good;
        missing.erase(key);
        EXPECT_THROW(TrafficBucket::fromJSON(missing), DecodingError) << "without " << key;
    }
    const struct {
        const char* key;
        json value;
    } wrong[] = {
        {"flows", -1}, {"bytesIn", 1.5}, {"bytesOut", "7"}, {"start", "yesterday"}, {"topApp", "apple:x"},
        {"topAppBytes", json()},
    };
    for (const auto& w : wrong) {
        json bad = good;
        bad[w.key] = w.value;
        EXPECT_THROW(TrafficBucket::fromJSON(bad), DecodingError) << w.key << " = " << w.value.dump();
    }
    // A JSON value that is not an object is refused outright.
    EXPECT_THROW(TrafficBucket::fromJSON(json::array()), DecodingError);
}

TEST(TrafficBucket, WritingRefusesAStartThatIsNotFinite) {
    for (const double start : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity()}) {
        // Constructing with a non-finite start is allowed; only writing it throws.
        EXPECT_THROW(TrafficBucket(start).toJSON(), EncodingError) << start;
    }
}

}  // namespace
}  // namespace tovrin
