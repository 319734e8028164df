/*
 * Checks PropertyListValue's typed accessors and equality. Each accessor yields a value only for
 * its own kind and returns nullopt or nullptr otherwise, and a Boolean can also be read from the
 * integers 0 and 1.
 */
#include <gtest/gtest.h>

#include "TovrinCore/organization/PropertyListValue.h"

namespace tovrin {
namespace {

using Kind = PropertyListValue::Kind;

TEST(PropertyListValue, KindsAndAccessors) {
    const PropertyListValue text("x");
    EXPECT_EQ(text.kind(), Kind::text);
    EXPECT_EQ(*text.text(), "x");
    EXPECT_EQ(text.array(), nullptr);
    EXPECT_EQ(text.boolean(), std::nullopt);

    EXPECT_EQ(PropertyListValue(int64_t{7}).kind(), Kind::integer);
    EXPECT_EQ(PropertyListValue(int64_t{7}).integer(), 7);
    EXPECT_EQ(PropertyListValue(2.5).real(), 2.5);
    // No conversion between kinds: a real gives no integer, and a date gives no real.
    EXPECT_EQ(PropertyListValue(2.5).integer(), std::nullopt);
    EXPECT_EQ(PropertyListValue(PropertyListValue::DateValue{86400}).date(), 86400);
    EXPECT_EQ(PropertyListValue(PropertyListValue::DateValue{86400}).real(), std::nullopt);
    EXPECT_EQ(PropertyListValue(PropertyListValue::Data{1, 2}).data()->size(), 2u);

    const PropertyListValue nested(PropertyListValue::Dictionary{
        {"list", PropertyListValue::Array{"a", int64_t{1}, PropertyListValue::Dictionary{{"k", true}}}}});
    ASSERT_NE(nested.dictionary(), nullptr);
    const auto& list = *nested.dictionary()->at("list").array();
    EXPECT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2].dictionary()->at("k").boolean(), true);
    EXPECT_EQ(nested, nested);
    // Equality compares kinds too, so text "1" differs from integer 1.
    EXPECT_NE(PropertyListValue("1"), PropertyListValue(int64_t{1}));
}

TEST(PropertyListValue, BooleansAcceptTheNumbersZeroAndOne) {
    EXPECT_EQ(PropertyListValue(true).boolean(), true);
    EXPECT_EQ(PropertyListValue(false).boolean(), false);
    EXPECT_EQ(PropertyListValue(int64_t{1}).boolean(), true);
    EXPECT_EQ(PropertyListValue(int64_t{0}).boolean(), false);
    // Only 0 and 1 count. Other integers, reals and texts such as "YES" give nullopt.
    EXPECT_EQ(PropertyListValue(int64_t{2}).boolean(), std::nullopt);
    EXPECT_EQ(PropertyListValue(int64_t{-1}).boolean(), std::nullopt);
    EXPECT_EQ(PropertyListValue(1.0).boolean(), std::nullopt);
    EXPECT_EQ(PropertyListValue("YES").boolean(), std::nullopt);
}

}  // namespace
}  // namespace tovrin
