/*
 * Typed readers for the variant a PropertyListValue holds: each returns the value only when the
 * stored alternative matches, and none otherwise, except that boolean() also reads an integer.
 */
#include "TovrinCore/organization/PropertyListValue.h"

namespace tovrin {

std::optional<int64_t> PropertyListValue::integer() const {
    if (auto* value = std::get_if<int64_t>(&storage_)) return *value;
    return std::nullopt;
}

std::optional<double> PropertyListValue::real() const {
    if (auto* value = std::get_if<double>(&storage_)) return *value;
    return std::nullopt;
}

std::optional<bool> PropertyListValue::boolean() const {
    if (auto* value = std::get_if<bool>(&storage_)) return *value;
    // Only exactly 0 or 1 pass; an integer 2 stays none rather than becoming true.
    if (auto* value = std::get_if<int64_t>(&storage_); value && (*value == 0 || *value == 1))
        return *value == 1;
    return std::nullopt;
}

std::optional<Date> PropertyListValue::date() const {
    if (auto* value = std::get_if<DateValue>(&storage_)) return value->date;
    return std::nullopt;
}

}  // namespace tovrin
