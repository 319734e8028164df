#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "TovrinCore/values/AppIdentity.h"
#include "TovrinCore/values/SipHasher.h"

namespace tovrin {

// A blocklist switched on for one app. The list id is not checked against the catalogue here.
struct AppListRule {
    AppIdentity app;
    std::string list;

    AppListRule(AppIdentity app, std::string list) : app(std::move(app)), list(std::move(list)) {}

    // {"app": <AppIdentity>, "list": id}, both required.
    nlohmann::ordered_json toJSON() const;
    static AppListRule fromJSON(const nlohmann::json& json);

    friend bool operator==(const AppListRule&, const AppListRule&) = default;
    friend void hashAppend(SipHasher& hasher, const AppListRule& rule) {
        hashAppend(hasher, rule.app);
        hashAppend(hasher, rule.list);
    }
};

}  // namespace tovrin
