#include "TovrinCore/rules/DateCoding.h"

#include "TovrinCore/values/JSONFields.h"

namespace tovrin {

const DateCoding& DateCoding::referenceSeconds() {
    static const DateCoding coding{
        [](Date date) { return nlohmann::json(date); },
        [](const nlohmann::json& json) { return JSONFields::number(json); },
    };
    return coding;
}

}  // namespace tovrin
