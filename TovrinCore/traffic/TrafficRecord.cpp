/*
 * Serializes one app-to-host traffic record to a JSON object and back, and sums its bytes without
 * wrapping. The optional app and lastBlockCause are written only when present and read only when
 * their key exists, so an absent value reads back as none. Every counter, the host and both dates
 * are required.
 */
#include "TovrinCore/traffic/TrafficRecord.h"

#include "TovrinCore/values/JSONFields.h"
#include "TovrinCore/values/JSONWriting.h"
#include "TovrinCore/values/Saturating.h"

namespace tovrin {

using json = nlohmann::json;

// For example, bytesIn = 2^64 − 1 and bytesOut = 5 give 2^64 − 1 instead of wrapping to 4.
uint64_t TrafficRecord::totalBytes() const { return Saturating::add(bytesIn, bytesOut); }

nlohmann::ordered_json TrafficRecord::toJSON() const {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    if (app) object["app"] = app->toJSON();
    object["host"] = host;
    object["hostIsAddress"] = hostIsAddress;
    object["bytesIn"] = bytesIn;
    object["bytesOut"] = bytesOut;
    object["flows"] = flows;
    object["blockedFlows"] = blockedFlows;
    object["firstSeen"] = JSONWriting::seconds(firstSeen);
    object["lastSeen"] = JSONWriting::seconds(lastSeen);
    // The cause is written through BlockCauses::toJSON, and fromJSON below reads it back through
    // BlockCauses::fromJSON.
    if (lastBlockCause) object["lastBlockCause"] = BlockCauses::toJSON(*lastBlockCause);
    return object;
}

TrafficRecord TrafficRecord::fromJSON(const json& value) {
    JSONFields::object(value, "TrafficRecord");
    // Starting from a default record leaves app and lastBlockCause none when their keys are
    // missing.
    TrafficRecord record;
    if (const json* app = JSONFields::optional(value, "app")) record.app = AppIdentity::fromJSON(*app);
    record.host = JSONFields::requiredString(value, "host");
    record.hostIsAddress = JSONFields::requiredBool(value, "hostIsAddress");
    record.bytesIn = JSONFields::requiredInteger<uint64_t>(value, "bytesIn");
    record.bytesOut = JSONFields::requiredInteger<uint64_t>(value, "bytesOut");
    record.flows = JSONFields::requiredInteger<uint64_t>(value, "flows");
    record.blockedFlows = JSONFields::requiredInteger<uint64_t>(value, "blockedFlows");
    // Both dates are read as plain numbers, so a fractional date is accepted here although
    // counters are not.
    record.firstSeen = JSONFields::requiredNumber(value, "firstSeen");
    record.lastSeen = JSONFields::requiredNumber(value, "lastSeen");
    if (const json* cause = JSONFields::optional(value, "lastBlockCause"))
        record.lastBlockCause = BlockCauses::fromJSON(*cause);
    return record;
}

}  // namespace tovrin
