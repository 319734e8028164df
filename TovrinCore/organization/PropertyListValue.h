#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "TovrinCore/values/Date.h"

namespace tovrin {

// One value of a property list: text, integer, real, Boolean, date, data, array or dictionary.
// The filter's vendor configuration arrives as a dictionary of these.
class PropertyListValue {
  public:
    using Array = std::vector<PropertyListValue>;
    using Dictionary = std::map<std::string, PropertyListValue, std::less<>>;
    using Data = std::vector<uint8_t>;
    // A date, kept apart from real numbers.
    struct DateValue {
        Date date = 0;
        friend bool operator==(const DateValue&, const DateValue&) = default;
    };

    enum class Kind { text, integer, real, boolean, date, data, array, dictionary };

    PropertyListValue() : storage_(std::string()) {}
    PropertyListValue(std::string text) : storage_(std::move(text)) {}  // NOLINT: values convert freely
    PropertyListValue(const char* text) : storage_(std::string(text)) {}
    PropertyListValue(int64_t integer) : storage_(integer) {}
    PropertyListValue(int integer) : storage_(int64_t{integer}) {}
    PropertyListValue(double real) : storage_(real) {}
    PropertyListValue(bool boolean) : storage_(boolean) {}
    PropertyListValue(DateValue date) : storage_(date) {}
    PropertyListValue(Data data) : storage_(std::move(data)) {}
    PropertyListValue(Array array) : storage_(std::move(array)) {}
    PropertyListValue(Dictionary dictionary) : storage_(std::move(dictionary)) {}

    Kind kind() const { return static_cast<Kind>(storage_.index()); }

    const std::string* text() const { return std::get_if<std::string>(&storage_); }
    std::optional<int64_t> integer() const;
    std::optional<double> real() const;
    // A Boolean, or an integer 0 or 1: the platform that writes these files bridges numbers and
    // Booleans, and reading a 1 as "no value" would silently weaken a policy.
    std::optional<bool> boolean() const;
    std::optional<Date> date() const;
    const Data* data() const { return std::get_if<Data>(&storage_); }
    const Array* array() const { return std::get_if<Array>(&storage_); }
    const Dictionary* dictionary() const { return std::get_if<Dictionary>(&storage_); }

    friend bool operator==(const PropertyListValue&, const PropertyListValue&) = default;

  private:
    // Alternatives in the order of Kind.
    std::variant<std::string, int64_t, double, bool, DateValue, Data, Array, Dictionary> storage_;
};

}  // namespace tovrin
