#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "TovrinCore/flow/AllowedQUICFlows.h"

namespace tovrin {
namespace {

// Any number of flows can be allowed at once: the table keeps at most its limit, each new flow
// finds its place, and one flow's end takes only its own watch away.
TEST(AllowedQUICFlows, WatchesAtMostItsLimitAndAlwaysTheNewestFlow) {
    AllowedQUICFlows watched;
    const std::vector<uint8_t> shortHeader = {0x40, 0x01};
    std::vector<UUID> flows;
    for (size_t i = 0; i < AllowedQUICFlows::maxFlows * 3; ++i) {
        flows.push_back(UUID::random());
        watched.watch(flows.back(), std::nullopt);
        ASSERT_TRUE(watched.datagram(flows.back(), shortHeader)) << i;
    }
    size_t still = 0;
    for (const UUID& flow : flows) still += watched.datagram(flow, shortHeader).has_value();
    EXPECT_LE(still, AllowedQUICFlows::maxFlows);
    EXPECT_GE(still, AllowedQUICFlows::shardCount);

    EXPECT_TRUE(watched.forget(flows.back()));
    EXPECT_FALSE(watched.datagram(flows.back(), shortHeader));
    EXPECT_FALSE(watched.forget(flows.back()));
    EXPECT_FALSE(watched.datagram(UUID::random(), shortHeader));
}

}  // namespace
}  // namespace tovrin
