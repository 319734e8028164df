#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "TovrinCore/values/RandomBytes.h"

namespace tovrin {
namespace {

TEST(RandomBytes, FillsEveryByteOfTheSpanAndNothingBeyondIt) {
    // 256 bits: two equal draws, or a draw of all zeros, would come from a broken source.
    std::array<uint8_t, 34> first{};
    std::array<uint8_t, 32> second{};
    RandomBytes::fill(std::span(first).subspan(1, 32));
    RandomBytes::fill(second);
    EXPECT_EQ(first.front(), 0);
    EXPECT_EQ(first.back(), 0);
    EXPECT_FALSE(std::equal(second.begin(), second.end(), first.begin() + 1));
    EXPECT_NE(second, decltype(second){});
    RandomBytes::fill({});
}

}  // namespace
}  // namespace tovrin
