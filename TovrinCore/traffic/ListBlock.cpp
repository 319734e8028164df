/*
 * Converts one blocklist hit to and from JSON: writing formats the date through JSONWriting, and
 * reading checks each field through JSONFields.
 */
#include "TovrinCore/traffic/ListBlock.h"

#include "TovrinCore/values/JSONFields.h"
#include "TovrinCore/values/JSONWriting.h"

namespace tovrin {

using json = nlohmann::json;

nlohmann::ordered_json ListBlock::toJSON() const {
    // An ordered object keeps insertion order, so the order of the assignments below is the key
    // order written.
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["sequence"] = sequence;
    if (app) object["app"] = app->toJSON();
    object["host"] = host;
    object["list"] = list;
    object["date"] = JSONWriting::seconds(date);
    return object;
}

ListBlock ListBlock::fromJSON(const json& value) {
    JSONFields::object(value, "ListBlock");
    ListBlock block;
    block.sequence = JSONFields::requiredInteger<int64_t>(value, "sequence");
    // Only a present app key is parsed; a missing one leaves app empty.
    if (const json* app = JSONFields::optional(value, "app")) block.app = AppIdentity::fromJSON(*app);
    block.host = JSONFields::requiredString(value, "host");
    block.list = JSONFields::requiredString(value, "list");
    block.date = JSONFields::requiredNumber(value, "date");
    return block;
}

}  // namespace tovrin
