/*
 * Converts a profile to and from JSON, writing the id, name and rules keys in that order and
 * requiring all three when reading.
 */
#include "TovrinCore/rules/RuleProfile.h"

#include "TovrinCore/values/JSONFields.h"

namespace tovrin {

nlohmann::ordered_json RuleProfile::toJSON() const {
    return nlohmann::ordered_json{{"id", id.toJSON()}, {"name", name}, {"rules", rules.toJSON()}};
}

RuleProfile RuleProfile::fromJSON(const nlohmann::json& json) {
    return RuleProfile(UUID::fromJSON(JSONFields::required(json, "id")),
                       JSONFields::requiredString(json, "name"),
                       RuleSet::fromJSON(JSONFields::required(json, "rules")));
}

}  // namespace tovrin
