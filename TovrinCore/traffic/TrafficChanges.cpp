/*
 * Encodes a change-feed answer and its token as JSON objects, and decodes them. The token is
 * nested under "token". Decoding stops at the first missing or mistyped key.
 */
#include "TovrinCore/traffic/TrafficChanges.h"

#include "TovrinCore/values/JSONFields.h"

namespace tovrin {

using json = nlohmann::json;

nlohmann::ordered_json TrafficChanges::Token::toJSON() const {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["epoch"] = epoch;
    object["sequence"] = sequence;
    object["fromHour"] = fromHour;
    return object;
}

TrafficChanges::Token TrafficChanges::Token::fromJSON(const json& value) {
    JSONFields::object(value, "Token");
    // fromHour is read as a signed integer because the smallest value stands for all hours.
    return Token{.epoch = JSONFields::requiredInteger<uint64_t>(value, "epoch"),
                 .sequence = JSONFields::requiredInteger<uint64_t>(value, "sequence"),
                 .fromHour = JSONFields::requiredInteger<int64_t>(value, "fromHour")};
}

nlohmann::ordered_json TrafficChanges::toJSON() const {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    // Records are written in vector order.
    for (const TrafficRecord& record : records) list.push_back(record.toJSON());
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["token"] = token.toJSON();
    object["isFull"] = isFull;
    object["records"] = std::move(list);
    return object;
}

TrafficChanges TrafficChanges::fromJSON(const json& value) {
    JSONFields::object(value, "TrafficChanges");
    TrafficChanges changes;
    changes.token = Token::fromJSON(JSONFields::required(value, "token"));
    changes.isFull = JSONFields::requiredBool(value, "isFull");
    const json& list = JSONFields::required(value, "records");
    // Any type other than an array raises a type mismatch before any record is decoded.
    if (!list.is_array()) throw JSONFields::typeMismatch("Expected to decode Array<TrafficRecord> for key \"records\".");
    changes.records.reserve(list.size());
    // One undecodable record fails the whole answer. Array order is kept, which matters because
    // TrafficCache::apply keeps the later of two records for one pair.
    for (const json& record : list) changes.records.push_back(TrafficRecord::fromJSON(record));
    return changes;
}

}  // namespace tovrin
