#include "TovrinCore/rules/DateCoding.h"

#include "TovrinCore/values/JSONFields.h"
#include "TovrinCore/values/JSONWriting.h"

namespace tovrin {

const DateCoding& DateCoding::referenceSeconds() {
    static const DateCoding coding{
        [](Date date) { return JSONWriting::seconds(date); },
        [](const nlohmann::json& json) { return JSONFields::number(json); },
    };
    return coding;
}

}  // namespace tovrin
