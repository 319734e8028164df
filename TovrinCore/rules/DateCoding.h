#pragma once

#include <nlohmann/json.hpp>

#include "TovrinCore/values/Date.h"

namespace tovrin {

// How the dates inside rules are written in a document. Every document carries them as seconds
// since 2001-01-01 UTC, except the rules export file, which supplies its own coding; rules and
// rule sets pass the coding down to every date they hold.
struct DateCoding {
    nlohmann::ordered_json (*encode)(Date date);
    // Raises DecodingError when the value is no date of this form.
    Date (*decode)(const nlohmann::json& json);

    // A JSON number of seconds since 2001-01-01 00:00:00 UTC, in the years 0001 to 9999.
    static const DateCoding& referenceSeconds();
};

}  // namespace tovrin
