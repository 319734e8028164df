#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "TovrinCore/flow/AllowedQUICFlows.h"

namespace tovrin {
namespace {

AllowedQUICFlows::ReadFlight flight(uint8_t id) {
    return {{id, id, id, id, id, id, id, id}, {0xc0}, QUICInitialKeys::Version::v1, std::nullopt, {0}};
}

// Any number of flows can be allowed at once: the table keeps at most its limit, each new flow
// finds its place by letting the oldest of its shard go (one flow, not the shard), and one flow's
// end takes only its own watch away.
TEST(AllowedQUICFlows, WatchesAtMostItsLimitLettingTheOldestGo) {
    AllowedQUICFlows watched;
    std::vector<UUID> flows;
    for (size_t i = 0; i < AllowedQUICFlows::maxFlows * 3; ++i) {
        flows.push_back(UUID::random());
        watched.watch(flows.back(), {});
        ASSERT_TRUE(watched.readFlights(flows.back())) << i;
    }
    size_t still = 0;
    for (const UUID& flow : flows) still += watched.readFlights(flow).has_value();
    EXPECT_EQ(still, AllowedQUICFlows::maxFlows);
    // The newest ones are the ones kept: a shard lets its oldest go first.
    size_t newest = 0;
    for (size_t i = flows.size() - AllowedQUICFlows::maxFlowsPerShard; i < flows.size(); ++i)
        newest += watched.readFlights(flows[i]).has_value();
    EXPECT_EQ(newest, AllowedQUICFlows::maxFlowsPerShard);

    EXPECT_TRUE(watched.forget(flows.back()));
    EXPECT_FALSE(watched.readFlights(flows.back()));
    EXPECT_FALSE(watched.forget(flows.back()));
    EXPECT_FALSE(watched.readFlights(UUID::random()));
}

// A flow's flights read are kept in the order read, each once, the oldest forgotten beyond the
// limit.
TEST(AllowedQUICFlows, KeepsTheFlightsReadOfAFlow) {
    AllowedQUICFlows watched;
    const UUID flow = UUID::random();
    const std::vector<AllowedQUICFlows::ReadFlight> first = {flight(1)};
    watched.watch(flow, first);
    watched.watch(flow, first);
    EXPECT_EQ(watched.readFlights(flow), first);
    for (uint8_t id = 2; id <= AllowedQUICFlows::maxReadFlights + 1; ++id) {
        const std::vector<AllowedQUICFlows::ReadFlight> more = {flight(id)};
        watched.watch(flow, more);
    }
    const auto kept = watched.readFlights(flow);
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->size(), AllowedQUICFlows::maxReadFlights);
    EXPECT_EQ(kept->front(), flight(2));
    EXPECT_EQ(kept->back(), flight(AllowedQUICFlows::maxReadFlights + 1));
}

}  // namespace
}  // namespace tovrin
