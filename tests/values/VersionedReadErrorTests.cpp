/*
 * Checks that orUnreadable passes a successful read's value through, turns a JSON parse error or
 * std::out_of_range into unreadable(), and lets std::bad_alloc escape unchanged.
 */
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "TovrinCore/values/VersionedReadError.h"

namespace tovrin {
namespace {

struct SampleError : VersionedReadError<SampleError> {
    using VersionedReadError::VersionedReadError;
    const char* what() const noexcept override { return "sample"; }
};

// Returns the SampleError that orUnreadable throws for this read.
SampleError caught(auto read) {
    try {
        SampleError::orUnreadable(read);
    } catch (const SampleError& error) {
        return error;
    }
    // Reached only when no SampleError was thrown. The return after it exists only to give the
    // function a value.
    ADD_FAILURE() << "no SampleError";
    return SampleError::newerVersion(-1);
}

TEST(VersionedReadError, EveryFailureOfAReadButRunningOutOfMemoryBecomesUnreadable) {
    EXPECT_EQ(SampleError::orUnreadable([] { return 7; }), 7);
    EXPECT_EQ(caught([] { return nlohmann::json::parse("{"); }), SampleError::unreadable());
    EXPECT_EQ(caught([]() -> int { throw std::out_of_range("x"); }), SampleError::unreadable());
    EXPECT_THROW(SampleError::orUnreadable([]() -> int { throw std::bad_alloc(); }), std::bad_alloc);
}

}  // namespace
}  // namespace tovrin
