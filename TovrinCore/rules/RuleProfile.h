#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "TovrinCore/rules/RuleSet.h"
#include "TovrinCore/values/UUID.h"

namespace tovrin {

// A named rule set the user can switch to, such as one for home and one for work. Identified by
// `id`, which never changes.
struct RuleProfile {
    UUID id;
    std::string name;
    RuleSet rules;

    RuleProfile(UUID id, std::string name, RuleSet rules)
        : id(id), name(std::move(name)), rules(std::move(rules)) {}

    // {"id": upper-case UUID text, "name": text, "rules": rule set}, all three required; the id
    // reads in either case.
    nlohmann::ordered_json toJSON() const;
    static RuleProfile fromJSON(const nlohmann::json& json);

    friend bool operator==(const RuleProfile&, const RuleProfile&) = default;
};

}  // namespace tovrin
