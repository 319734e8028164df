/*
 * Checks the JSONFields readers for their results and their DecodingError kinds. A value of the
 * wrong JSON type gives typeMismatch. A number that is not whole or does not fit gives
 * dataCorrupted. For a required key, a missing key and a null value each get their own kind.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "TovrinCore/values/JSONFields.h"

namespace tovrin {
namespace {

using json = nlohmann::json;

// Returns the kind that integer<T> throws, and records a test failure naming the width if it
// throws nothing.
template <class T>
DecodingError::Kind failure(const char* text) {
    try {
        JSONFields::integer<T>(json::parse(text));
    } catch (const DecodingError& error) {
        return error.kind();
    }
    ADD_FAILURE() << text << " read into a " << sizeof(T) << "-byte integer";
    return DecodingError::Kind::keyNotFound;
}

// Whole-valued floats such as 443.0 and 2e2 are accepted, and each type reads its full range,
// including INT64_MIN and UINT64_MAX.
TEST(JSONFields, IntegersMustBeWholeAndFit) {
    EXPECT_EQ(JSONFields::integer<uint16_t>(json::parse("65535")), 65535);
    EXPECT_EQ(JSONFields::integer<uint16_t>(json::parse("0")), 0);
    EXPECT_EQ(JSONFields::integer<uint16_t>(json::parse("443.0")), 443);
    EXPECT_EQ(JSONFields::integer<uint8_t>(json::parse("2e2")), 200);
    EXPECT_EQ(JSONFields::integer<int8_t>(json::parse("-128")), -128);
    EXPECT_EQ(JSONFields::integer<int32_t>(json::parse("-2147483648")), INT32_MIN);
    EXPECT_EQ(JSONFields::integer<int64_t>(json::parse("-9223372036854775808")), INT64_MIN);
    EXPECT_EQ(JSONFields::integer<int64_t>(json::parse("9223372036854775807")), INT64_MAX);
    EXPECT_EQ(JSONFields::integer<uint64_t>(json::parse("18446744073709551615")), UINT64_MAX);

    // For uint16_t, a value that is too large, negative, fractional or huge is dataCorrupted
    // rather than wrapped or truncated.
    for (const char* text : {"65536", "-1", "1.5", "-0.5", "1e300", "4294967296"}) {
        EXPECT_EQ(failure<uint16_t>(text), DecodingError::Kind::dataCorrupted) << text;
    }
    EXPECT_EQ(failure<uint8_t>("256"), DecodingError::Kind::dataCorrupted);
    EXPECT_EQ(failure<int8_t>("128"), DecodingError::Kind::dataCorrupted);
    EXPECT_EQ(failure<int8_t>("-129"), DecodingError::Kind::dataCorrupted);
    // A float one past the uint32_t range is refused even though its value is whole.
    EXPECT_EQ(failure<uint32_t>("4294967296.0"), DecodingError::Kind::dataCorrupted);
    EXPECT_EQ(failure<int32_t>("2147483648"), DecodingError::Kind::dataCorrupted);
    // 2^63 and 2^64 are the first values past the 64-bit types; as doubles they must not wrap.
    EXPECT_EQ(failure<int64_t>("9223372036854775808"), DecodingError::Kind::dataCorrupted);
    EXPECT_EQ(failure<int64_t>("9.223372036854775808e18"), DecodingError::Kind::dataCorrupted);
    EXPECT_EQ(failure<uint64_t>("1.8446744073709551616e19"), DecodingError::Kind::dataCorrupted);
    EXPECT_EQ(failure<uint64_t>("-1"), DecodingError::Kind::dataCorrupted);
    // Below -2^63 an integer text rounds to the double -2^63, which therefore cannot be told from
    // a value that does not fit; -2^63 itself is written, and read, as an integer.
    for (const char* text : {"-9223372036854775809", "-9223372036854775810", "-9223372036854776833",
                             "-9.223372036854775808e18", "-1e19"}) {
        EXPECT_EQ(failure<int64_t>(text), DecodingError::Kind::dataCorrupted) << text;
    }

    // No coercion: a quoted "1", a boolean, null or a container is a type error, not a bad value.
    for (const char* text : {"\"1\"", "true", "null", "[1]", "{}"}) {
        EXPECT_EQ(failure<int32_t>(text), DecodingError::Kind::typeMismatch) << text;
    }
}

// Optional readers give nullopt for both a missing key and a null value, but still throw
// typeMismatch for the wrong type. requiredNumber takes an integer such as 443 as 443.0.
TEST(JSONFields, RequiredAndOptionalKeys) {
    const json object = json::parse(R"({"name":"x","port":443,"nothing":null,"flag":true,"ratio":0.5})");
    EXPECT_EQ(JSONFields::requiredString(object, "name"), "x");
    EXPECT_EQ(JSONFields::requiredInteger<uint16_t>(object, "port"), 443);
    EXPECT_EQ(JSONFields::optionalInteger<uint16_t>(object, "missing"), std::nullopt);
    EXPECT_EQ(JSONFields::optionalInteger<uint16_t>(object, "nothing"), std::nullopt);
    EXPECT_EQ(JSONFields::optionalBool(object, "flag"), true);
    EXPECT_EQ(JSONFields::requiredNumber(object, "ratio"), 0.5);
    EXPECT_EQ(JSONFields::requiredNumber(object, "port"), 443.0);
    EXPECT_EQ(JSONFields::optionalString(object, "name"), "x");

    // Runs the read and returns the kind of DecodingError it throws, recording a failure if it
    // throws nothing.
    auto kindOf = [](auto&& read) {
        try {
            read();
        } catch (const DecodingError& error) {
            return error.kind();
        }
        ADD_FAILURE() << "read succeeded";
        return DecodingError::Kind::dataCorrupted;
    };
    // A missing key is keyNotFound, while a present key holding null is valueNotFound.
    EXPECT_EQ(kindOf([&] { JSONFields::requiredString(object, "missing"); }),
              DecodingError::Kind::keyNotFound);
    EXPECT_EQ(kindOf([&] { JSONFields::requiredString(object, "nothing"); }),
              DecodingError::Kind::valueNotFound);
    EXPECT_EQ(kindOf([&] { JSONFields::requiredString(object, "port"); }), DecodingError::Kind::typeMismatch);
    EXPECT_EQ(kindOf([&] { JSONFields::optionalString(object, "port"); }), DecodingError::Kind::typeMismatch);
    EXPECT_EQ(kindOf([&] { JSONFields::requiredBool(object, "name"); }), DecodingError::Kind::typeMismatch);
    // 443 does not fit uint8_t, so the value is corrupt rather than mistyped.
    EXPECT_EQ(kindOf([&] { JSONFields::requiredInteger<uint8_t>(object, "port"); }),
              DecodingError::Kind::dataCorrupted);
    // Looking up a key in anything but an object is a type mismatch.
    EXPECT_EQ(kindOf([&] { JSONFields::requiredString(json::array(), "name"); }),
              DecodingError::Kind::typeMismatch);
    EXPECT_EQ(kindOf([&] { JSONFields::requiredString(json("text"), "name"); }),
              DecodingError::Kind::typeMismatch);
}

}  // namespace
}  // namespace tovrin
