#include <gtest/gtest.h>

#include "TovrinFilter/Administrators.h"
#include "TovrinPlatform/testing/CapturingLogSink.h"
#include "TovrinPlatform/testing/FakeAccountServices.h"

namespace tovrin {
namespace {

TEST(AdministratorsTests, RootAndMembersOfTheAdministratorsGroupMayChangeSettings) {
    CapturingLogSink sink;
    Logger log("Tovrin.filter", "lifecycle", sink);
    FakeAccountServices accounts;
    accounts.administratorsGroupMembers = {{501, true}, {502, false}};

    EXPECT_TRUE(isAdministrator(0, accounts, log));
    EXPECT_EQ(accounts.lookups, 0);  // root needs no lookup
    EXPECT_TRUE(isAdministrator(501, accounts, log));
    EXPECT_FALSE(isAdministrator(502, accounts, log));
    EXPECT_TRUE(sink.entries().empty());

    // A user the accounts cannot find is refused, and the refusal is logged with the user id.
    EXPECT_FALSE(isAdministrator(503, accounts, log));
    const auto entries = sink.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, LogLevel::error);
    EXPECT_EQ(entries[0].category, "lifecycle");
    EXPECT_EQ(entries[0].message, "account of user 503 could not be looked up; changes are refused");
    EXPECT_EQ(entries[0].values.at(0).kind, LogValueKind::unsigned32);
    EXPECT_EQ(entries[0].values.at(0).privacy, LogPrivacy::publicValue);
}

}  // namespace
}  // namespace tovrin
