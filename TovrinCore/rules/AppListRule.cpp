/*
 * Converts an AppListRule to and from JSON: toJSON writes the app's own JSON and then the list id,
 * in that order, and fromJSON requires an object with both fields before building the rule.
 */
#include "TovrinCore/rules/AppListRule.h"

#include "TovrinCore/values/JSONFields.h"

namespace tovrin {

nlohmann::ordered_json AppListRule::toJSON() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["app"] = app.toJSON();
    out["list"] = list;
    return out;
}

AppListRule AppListRule::fromJSON(const nlohmann::json& json) {
    JSONFields::object(json, "AppListRule");
    AppIdentity app = AppIdentity::fromJSON(JSONFields::required(json, "app"));
    return AppListRule(std::move(app), JSONFields::requiredString(json, "list"));
}

}  // namespace tovrin
