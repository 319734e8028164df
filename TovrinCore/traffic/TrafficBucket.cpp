/*
 * Writes a timeline bucket to a JSON object and reads it back under the same key names, and sums
 * its bytes without wrapping. The reader builds an empty bucket from the required start, then
 * overwrites each counter.
 */
#include "TovrinCore/traffic/TrafficBucket.h"

#include "TovrinCore/values/JSONFields.h"
#include "TovrinCore/values/JSONWriting.h"
#include "TovrinCore/values/Saturating.h"

namespace tovrin {

using json = nlohmann::json;

uint64_t TrafficBucket::totalBytes() const {
    // For example, bytesIn = 2^64 − 1 and bytesOut = 1 give 2^64 − 1, not 0.
    return Saturating::add(bytesIn, bytesOut);
}

nlohmann::ordered_json TrafficBucket::toJSON() const {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["start"] = JSONWriting::seconds(start);
    object["bytesIn"] = bytesIn;
    object["bytesOut"] = bytesOut;
    object["flows"] = flows;
    object["blockedFlows"] = blockedFlows;
    if (topApp) object["topApp"] = topApp->toJSON();
    object["topAppBytes"] = topAppBytes;
    return object;
}

TrafficBucket TrafficBucket::fromJSON(const json& value) {
    JSONFields::object(value, "TrafficBucket");
    TrafficBucket bucket(JSONFields::requiredNumber(value, "start"));
    bucket.bytesIn = JSONFields::requiredInteger<uint64_t>(value, "bytesIn");
    bucket.bytesOut = JSONFields::requiredInteger<uint64_t>(value, "bytesOut");
    bucket.flows = JSONFields::requiredInteger<uint64_t>(value, "flows");
    bucket.blockedFlows = JSONFields::requiredInteger<uint64_t>(value, "blockedFlows");
    // A missing "topApp" key leaves topApp none, which the writer above produces for a bucket
    // without one.
    if (const json* app = JSONFields::optional(value, "topApp")) bucket.topApp = AppIdentity::fromJSON(*app);
    bucket.topAppBytes = JSONFields::requiredInteger<uint64_t>(value, "topAppBytes");
    return bucket;
}

}  // namespace tovrin
