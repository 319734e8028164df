#include "TovrinCore/rules/DateCoding.h"

#include "TovrinCore/values/InternetDateTime.h"
#include "TovrinCore/values/JSONFields.h"
#include "TovrinCore/values/JSONWriting.h"

namespace tovrin {

const DateCoding& DateCoding::referenceSeconds() {
    static const DateCoding coding{
        [](Date date) { return JSONWriting::seconds(date); },
        [](const nlohmann::json& json) {
            // A rule is read only with dates every document of rules can write again: the export
            // file's text names the years 0001 to 9999, so a date beyond them would make the
            // rules set here fail to export.
            const Date date = JSONFields::number(json);
            if (!InternetDateTime::isWritable(date))
                throw JSONFields::dataCorrupted("a date outside the years 0001 to 9999");
            return date;
        },
    };
    return coding;
}

}  // namespace tovrin
