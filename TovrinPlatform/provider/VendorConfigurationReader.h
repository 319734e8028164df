#pragma once

#include <string_view>

#include "TovrinCore/organization/PropertyListValue.h"
#include "TovrinCore/values/JSONDocument.h"

namespace tovrin {

// Reads the filter's vendor configuration from JSON, the form an administrator writes it in on
// Linux: a JSON object whose values become property-list values (object -> dictionary, array ->
// array, string -> text, true/false -> Boolean, whole number -> integer, other number -> real).
// Nothing is dropped on the way: a value JSON has and a property list has not (null, a whole
// number beyond 64 bits), a key given twice, or nesting deeper than any configuration needs fails
// the whole text, since a policy read with a piece missing would be quietly weaker than meant.
struct VendorConfigurationReader {
    // Arrays and objects inside one another, the outer object included: the bound of every JSON
    // document the filter reads from outside.
    static constexpr int maxDepth = JSONDocument::maxDepth;

    // Raises DecodingError, with a description an administrator can act on.
    static PropertyListValue::Dictionary read(std::string_view json);
};

}  // namespace tovrin
