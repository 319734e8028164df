#include "TovrinCore/rules/AppListRule.h"

#include "TovrinCore/values/JSONFields.h"

namespace tovrin {

nlohmann::json AppListRule::toJSON() const {
    nlohmann::json out = nlohmann::json::object();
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
