#include "TovrinPlatform/live/FailedDestinations.h"

#include <gtest/gtest.h>

#include <vector>

namespace tovrin {
namespace {

using Change = FailedDestinationChange;
constexpr auto refused = ConnectFailure::refused;
constexpr auto unanswered = ConnectFailure::unanswered;

NetworkEndpoint server(uint8_t last, uint16_t port = 443) { return {NetworkEndpoint::IPv4{192, 0, 2, last}, port}; }

// A user's failed destination is remembered, renewed or changed, and forgotten when a connect of
// that user to it succeeds; another user's success forgets nothing of it.
TEST(FailedDestinationsTests, RemembersEachUsersDestinationsUntilAConnectSucceeds) {
    FailedDestinations failed(16, 4, 10);
    EXPECT_FALSE(failed.changed());
    failed.forget(1000, server(1), 0);  // nothing remembered: nothing to do
    EXPECT_TRUE(failed.remember(1000, server(1), refused, 0));
    EXPECT_TRUE(failed.remember(1000, server(1), unanswered, 1));
    EXPECT_TRUE(failed.remember(1001, server(1), refused, 1));
    failed.forget(1001, server(1), 2);
    failed.forget(1000, server(1, 80), 2);  // another port of the same host
    EXPECT_TRUE(failed.changed());
    EXPECT_EQ(failed.takeChanges(), (std::vector<Change>{
                                        {1000, server(1), std::nullopt, refused},
                                        {1000, server(1), refused, unanswered},
                                        {1001, server(1), std::nullopt, refused},
                                        {1001, server(1), refused, std::nullopt},
                                    }));
    EXPECT_FALSE(failed.changed());
    EXPECT_EQ(failed.size(), 1u);

    // An IPv4-mapped address is the IPv4 one; a name is no destination.
    NetworkEndpoint::IPv6 mapped{};
    mapped[10] = mapped[11] = 0xff;
    mapped[12] = 192, mapped[14] = 2, mapped[15] = 1;
    failed.forget(1000, {mapped, 443}, 3);
    EXPECT_EQ(failed.takeChanges(), (std::vector<Change>{{1000, server(1), unanswered, std::nullopt}}));
    EXPECT_FALSE(failed.remember(1000, {NetworkEndpoint::Name{"example.com"}, 443}, refused, 3));
}

// A user beyond its share makes room with its own oldest entry; a table full of other users'
// entries remembers nothing more until they expire, which the kernel does on its own (no change).
TEST(FailedDestinationsTests, AUsersShareAndTheTablesCapacityBoundWhatIsRemembered) {
    FailedDestinations failed(4, 2, 10);
    EXPECT_TRUE(failed.remember(1, server(1), refused, 0));
    EXPECT_TRUE(failed.remember(1, server(2), refused, 1));
    EXPECT_TRUE(failed.remember(1, server(3), refused, 2));  // replaces server(1), the oldest
    EXPECT_TRUE(failed.remember(2, server(4), refused, 3));
    EXPECT_TRUE(failed.remember(3, server(5), refused, 4));
    EXPECT_EQ(failed.size(), 4u);
    EXPECT_FALSE(failed.remember(4, server(6), refused, 5));  // full of other users' entries
    EXPECT_EQ(failed.size(), 4u);
    std::vector<Change> changes = failed.takeChanges();
    ASSERT_EQ(changes.size(), 6u);
    EXPECT_EQ(changes[2], (Change{1, server(1), refused, std::nullopt}));
    EXPECT_EQ(changes[3], (Change{1, server(3), std::nullopt, refused}));

    // Long after every entry expired in the kernel, they make room without a change of their own.
    EXPECT_TRUE(failed.remember(4, server(6), refused, 100));
    EXPECT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed.takeChanges(), (std::vector<Change>{{4, server(6), std::nullopt, refused}}));
    failed.forget(4, server(6), 200);  // expired: nothing to delete in the kernel
    EXPECT_FALSE(failed.changed());
    EXPECT_EQ(failed.size(), 0u);
}

}  // namespace
}  // namespace tovrin
