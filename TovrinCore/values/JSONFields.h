/*
 * Reads typed values out of parsed JSON and raises DecodingError, with messages that name the type
 * expected and the type found. Key lookups go through required or optional, which first check that
 * the container is an object; value readers then check the type, and the required and optional
 * field helpers join the two. integer<T> handles each of the library's three number forms apart,
 * so no value is wrapped, truncated or rounded into range. The private helpers build the error
 * texts.
 */
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "TovrinCore/values/DecodingError.h"

namespace tovrin {

// Checked reads of JSON fields. Every reader raises DecodingError instead of guessing: a missing
// key, a value of the wrong type, and a number that does not fit the field (out of range, or not
// whole for an integer field) are errors, never silently wrapped or truncated. An optional field
// that is absent or null reads as none.
struct JSONFields {
    using json = nlohmann::json;

    // `what` names the expected type in the message; required and optional leave the default, so a
    // container that is not an object reports "object".
    static const json& object(const json& value, std::string_view what = "object") {
        if (!value.is_object()) {
            throw DecodingError(
                DecodingError::Kind::typeMismatch,
                "Expected to decode " + std::string(what) + " but found " + typeName(value) + " instead.");
        }
        return value;
    }

    static const json& required(const json& object, std::string_view key) {
        JSONFields::object(object);
        auto it = object.find(key);
        if (it == object.end()) {
            throw DecodingError(DecodingError::Kind::keyNotFound,
                                "No value associated with key \"" + std::string(key) + "\".");
        }
        // A key that is present but null is told apart from one that is missing: valueNotFound
        // rather than keyNotFound.
        if (it->is_null()) {
            throw DecodingError(
                DecodingError::Kind::valueNotFound,
                "Expected a value for key \"" + std::string(key) + "\" but found null instead.");
        }
        return *it;
    }

    static const json* optional(const json& object, std::string_view key) {
        JSONFields::object(object);
        auto it = object.find(key);
        // Absent and null both read as none, so an optional field may be written either way.
        if (it == object.end() || it->is_null()) return nullptr;
        return &*it;
    }

    static std::string string(const json& value) {
        if (!value.is_string()) throw mismatch("String", value);
        return value.get<std::string>();
    }
    static bool boolean(const json& value) {
        if (!value.is_boolean()) throw mismatch("Bool", value);
        return value.get<bool>();
    }
    static double number(const json& value) {
        if (!value.is_number()) throw mismatch("Double", value);
        // Any numeric form is accepted; an integer is converted to the nearest double.
        return value.get<double>();
    }

    // A JSON number read into the integer type T: it must be whole and within T's range.
    template <std::integral T>
    static T integer(const json& value) {
        // Comparing as uint64_t needs no signed cast; 300 read as uint8_t is above 255 and is
        // refused.
        if (value.is_number_unsigned()) {
            const auto n = value.get<uint64_t>();
            if (n <= static_cast<uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(n);
            throw doesNotFit(value.dump(), typeNameOf<T>());
        }
        if (value.is_number_integer()) {
            const auto n = value.get<int64_t>();
            // in_range compares across signedness, so -1 read into an unsigned T is refused rather
            // than wrapped to its maximum.
            if (std::in_range<T>(n)) return static_cast<T>(n);
            throw doesNotFit(value.dump(), typeNameOf<T>());
        }
        if (value.is_number_float()) {
            const double d = value.get<double>();
            // Compare in double: the bounds of 64-bit types round up, so the upper test is strict.
            // An integer text beyond a 64-bit range arrives here as a double; below the signed
            // range it rounds to exactly -2^63, so that bound is refused too (-2^63 itself reads
            // as an integer above).
            const double low = static_cast<double>(std::numeric_limits<T>::min());
            const double high = static_cast<double>(std::numeric_limits<T>::max());
            // For types narrower than 8 bytes, high is exact, so d < high + 1 accepts 2147483647.0
            // for int32_t and refuses 2147483648.0. For 64-bit types, high rounds up to 2^63 or
            // 2^64 and so lies outside the range, which is why d < high is required; wideSigned
            // also refuses d equal to -2^63.
            constexpr bool wideSigned = sizeof(T) == 8 && std::is_signed_v<T>;
            // trunc(d) == d refuses fractions such as 2.5.
            if (std::isfinite(d) && std::trunc(d) == d && d >= low && d < high + 1.0 &&
                (sizeof(T) < 8 || d < high) && (!wideSigned || d > low)) {
                return static_cast<T>(d);
            }
            throw doesNotFit(value.dump(), typeNameOf<T>());
        }
        // Strings, Booleans, arrays, objects and null are a type mismatch, not a range error.
        throw mismatch(typeNameOf<T>(), value);
    }

    static std::string requiredString(const json& object, std::string_view key) {
        return string(required(object, key));
    }
    static std::optional<std::string> optionalString(const json& object, std::string_view key) {
        if (auto* v = optional(object, key)) return string(*v);
        return std::nullopt;
    }
    static bool requiredBool(const json& object, std::string_view key) {
        return boolean(required(object, key));
    }
    static std::optional<bool> optionalBool(const json& object, std::string_view key) {
        if (auto* v = optional(object, key)) return boolean(*v);
        return std::nullopt;
    }
    static double requiredNumber(const json& object, std::string_view key) {
        return number(required(object, key));
    }
    static std::optional<double> optionalNumber(const json& object, std::string_view key) {
        if (auto* v = optional(object, key)) return number(*v);
        return std::nullopt;
    }
    static std::vector<std::string> requiredStringArray(const json& object, std::string_view key) {
        const json& value = required(object, key);
        if (!value.is_array()) {
            throw typeMismatch("Expected to decode Array<String> for key \"" + std::string(key) +
                               "\" but found something else instead.");
        }
        std::vector<std::string> texts;
        texts.reserve(value.size());
        // Each element must be a string; the first that is not raises string()'s mismatch.
        for (const auto& element : value) texts.push_back(string(element));
        return texts;
    }
    template <std::integral T>
    static T requiredInteger(const json& object, std::string_view key) {
        return integer<T>(required(object, key));
    }
    template <std::integral T>
    static std::optional<T> optionalInteger(const json& object, std::string_view key) {
        if (auto* v = optional(object, key)) return integer<T>(*v);
        return std::nullopt;
    }

    // Returned rather than thrown, so that callers write the throw themselves, as
    // IPNetwork::fromJSON does.
    static DecodingError dataCorrupted(const std::string& description) {
        return DecodingError(DecodingError::Kind::dataCorrupted, description);
    }
    static DecodingError typeMismatch(const std::string& description) {
        return DecodingError(DecodingError::Kind::typeMismatch, description);
    }

  private:
    // Every kind of number, and any type not listed, falls to "number".
    static std::string typeName(const json& value) {
        switch (value.type()) {
            case json::value_t::null:
                return "null";
            case json::value_t::object:
                return "a dictionary";
            case json::value_t::array:
                return "an array";
            case json::value_t::string:
                return "a string";
            case json::value_t::boolean:
                return "bool";
            default:
                return "number";
        }
    }
    static DecodingError mismatch(std::string_view expected, const json& found) {
        return DecodingError(
            DecodingError::Kind::typeMismatch,
            "Expected to decode " + std::string(expected) + " but found " + typeName(found) + " instead.");
    }
    static DecodingError doesNotFit(const std::string& number, std::string_view type) {
        return dataCorrupted("Parsed JSON number <" + number + "> does not fit in " + std::string(type) +
                             ".");
    }
    template <class T>
    static constexpr std::string_view typeNameOf() {
        // bool is tested first because it is an integral, unsigned type and would otherwise be
        // named "UInt8".
        if constexpr (std::is_same_v<T, bool>)
            return "Bool";
        else if constexpr (std::is_signed_v<T>) {
            if constexpr (sizeof(T) == 1)
                return "Int8";
            else if constexpr (sizeof(T) == 2)
                return "Int16";
            else if constexpr (sizeof(T) == 4)
                return "Int32";
            else
                return "Int";
        } else {
            if constexpr (sizeof(T) == 1)
                return "UInt8";
            else if constexpr (sizeof(T) == 2)
                return "UInt16";
            else if constexpr (sizeof(T) == 4)
                return "UInt32";
            else
                return "UInt64";
        }
    }
};

}  // namespace tovrin
