#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "TovrinCore/flow/PendingFlowData.h"

namespace tovrin {
namespace {

constexpr uint32_t owner = 501;

std::vector<uint8_t> bytes(size_t count, uint8_t value = 0x16) {
    return std::vector<uint8_t>(count, value);
}

// Bytes delivered as one chunk.
PendingFlowData::Gathered chunk(std::vector<uint8_t> data) {
    const size_t end = data.size();
    return {std::move(data), {end}};
}

std::optional<std::vector<uint8_t>> bytesOf(const std::optional<PendingFlowData::Gathered>& gathered) {
    if (!gathered) return std::nullopt;
    return gathered->bytes;
}

TEST(PendingFlowData, JoinsAChunkOnlyWhereTheHeldBytesEnd) {
    PendingFlowData pending;
    const UUID flow = UUID::random();
    const std::vector<uint8_t> first = {1, 2, 3};
    const std::vector<uint8_t> second = {4, 5};

    // Nothing held: only a first chunk is answered.
    EXPECT_EQ(bytesOf(pending.accumulated(flow, 0, first)), first);
    EXPECT_FALSE(pending.accumulated(flow, 3, second));

    ASSERT_TRUE(pending.keep(chunk(first), flow, owner));
    EXPECT_EQ(bytesOf(pending.accumulated(flow, 3, second)), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_FALSE(pending.accumulated(flow, 2, second));   // overlap
    EXPECT_FALSE(pending.accumulated(flow, 4, second));   // gap
    EXPECT_FALSE(pending.accumulated(flow, -3, second));  // nonsense
    // Offset 0 starts afresh even while bytes of an earlier peek are held.
    EXPECT_EQ(bytesOf(pending.accumulated(flow, 0, second)), second);
    // Another flow sees nothing of this one.
    EXPECT_FALSE(pending.accumulated(UUID::random(), 3, second));
}

// A UDP flow's datagrams are read apart: where each chunk ended is kept with the bytes, for as
// many chunks as a reader of datagrams reads.
TEST(PendingFlowData, KeepsWhereEachChunkEnds) {
    PendingFlowData pending;
    const UUID flow = UUID::random();
    auto gathered = pending.accumulated(flow, 0, bytes(3));
    ASSERT_TRUE(gathered);
    EXPECT_EQ(gathered->chunkEnds, (std::vector<size_t>{3}));
    for (size_t i = 1; i < PendingFlowData::maxChunkEnds + 3; ++i) {
        ASSERT_TRUE(pending.keep(*gathered, flow, owner));
        gathered = pending.accumulated(flow, static_cast<int64_t>(gathered->bytes.size()), bytes(2));
        ASSERT_TRUE(gathered);
    }
    std::vector<size_t> expected;
    for (size_t i = 0; i < PendingFlowData::maxChunkEnds; ++i) expected.push_back(3 + 2 * i);
    EXPECT_EQ(gathered->chunkEnds, expected);
    EXPECT_EQ(gathered->bytes.size(), 3 + 2 * (PendingFlowData::maxChunkEnds + 2));
}

// What a QUIC server told while the flow was undecided (its first answer to each flight, how many of its
// datagrams were read) goes along with the held bytes, and survives a keep of bytes gathered
// before it was noted: the two directions may be read at once.
TEST(PendingFlowData, KeepsWhatTheServerToldWithTheHeldBytes) {
    PendingFlowData pending;
    const UUID flow = UUID::random();
    auto answer = [](uint8_t flight, uint8_t chosen) {
        return QUICFlights::Answer{{flight}, {0x0c}, {QUICInitialAssembler::ServerAnswer::Kind::initial, {chosen}}};
    };
    const QUICFlights::Answer chosen = answer(1, 7);
    EXPECT_FALSE(pending.noteServerDatagram(flow, chosen));  // nothing held
    EXPECT_EQ(pending.held(flow), nullptr);

    ASSERT_TRUE(pending.keep(chunk({1, 2}), flow, owner));
    const auto gathered = pending.accumulated(flow, 2, std::vector<uint8_t>{3});  // loaded before the note
    ASSERT_TRUE(gathered);
    EXPECT_TRUE(pending.noteServerDatagram(flow, std::nullopt));
    EXPECT_TRUE(pending.noteServerDatagram(flow, chosen));
    EXPECT_TRUE(pending.noteServerDatagram(flow, answer(1, 9)));  // only the first answer to a flight counts
    EXPECT_TRUE(pending.noteServerDatagram(flow, answer(2, 8)));  // another flight's
    ASSERT_TRUE(pending.keep(*gathered, flow, owner));
    const PendingFlowData::Held held = pending.held(flow);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->bytes, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(held->serverDatagrams, 4u);
    EXPECT_EQ(held->serverAnswers, (std::vector<QUICFlights::Answer>{chosen, answer(2, 8)}));
    // And it is carried into the next gathering.
    const auto next = pending.accumulated(flow, 3, std::vector<uint8_t>{4});
    ASSERT_TRUE(next);
    EXPECT_EQ(next->serverAnswers, held->serverAnswers);
}

TEST(PendingFlowData, KeepsUpToTheLimitAndLeavesEarlierBytesOnRefusal) {
    PendingFlowData pending;
    const UUID flow = UUID::random();
    ASSERT_TRUE(pending.keep(chunk(bytes(100)), flow, owner));
    EXPECT_FALSE(pending.keep(chunk(bytes(PendingFlowData::maxBytesPerFlow + 1)), flow, owner));
    EXPECT_TRUE(pending.accumulated(flow, 100, bytes(1)));
    EXPECT_TRUE(pending.keep(chunk(bytes(PendingFlowData::maxBytesPerFlow)), flow, owner));
    const auto joined = pending.accumulated(flow, PendingFlowData::maxBytesPerFlow, bytes(1));
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->bytes.size(), PendingFlowData::maxBytesPerFlow + 1);
}

// Beyond the flow bound the store lets go of one flow at a time, the oldest held first, and
// remembers it as let go until it is discarded.
TEST(PendingFlowData, LetsGoOfTheOldestFlowOneAtATimeBeyondTheFlowBound) {
    PendingFlowData pending;
    std::vector<UUID> flows;
    for (size_t i = 0; i < PendingFlowData::maxFlows; ++i) {
        flows.push_back(UUID::random());
        ASSERT_TRUE(pending.keep(chunk(bytes(2, static_cast<uint8_t>(i))), flows.back(), owner));
    }
    // Replacing a held flow's bytes lets nothing go, and leaves the flow its age.
    ASSERT_TRUE(pending.keep(chunk(bytes(3)), flows[0], owner));
    for (size_t i = 0; i < flows.size(); ++i) EXPECT_NE(pending.held(flows[i]), nullptr) << i;

    for (size_t newcomer = 0; newcomer < 2; ++newcomer) {
        const UUID flow = UUID::random();
        ASSERT_TRUE(pending.keep(chunk(bytes(4)), flow, owner));
        EXPECT_NE(pending.held(flow), nullptr);
        EXPECT_FALSE(pending.evicted(flow));
    }
    EXPECT_EQ(pending.held(flows[0]), nullptr);
    EXPECT_EQ(pending.held(flows[1]), nullptr);
    EXPECT_TRUE(pending.evicted(flows[0]));
    EXPECT_TRUE(pending.evicted(flows[1]));
    for (size_t i = 2; i < flows.size(); ++i) {
        EXPECT_TRUE(pending.accumulated(flows[i], 2, bytes(1))) << i;
        EXPECT_FALSE(pending.evicted(flows[i])) << i;
    }
    // A flow held again, or discarded, is no longer let go.
    ASSERT_TRUE(pending.keep(chunk(bytes(2)), flows[0], owner));
    EXPECT_FALSE(pending.evicted(flows[0]));
    EXPECT_TRUE(pending.evicted(flows[2]));
    pending.discard(flows[1]);
    EXPECT_FALSE(pending.evicted(flows[1]));
}

TEST(PendingFlowData, BoundsTheBytesHeldOverAllFlows) {
    PendingFlowData pending;
    constexpr size_t fit = PendingFlowData::maxBytes / PendingFlowData::maxBytesPerFlow;
    std::vector<UUID> flows;
    for (size_t i = 0; i < fit; ++i) {
        flows.push_back(UUID::random());
        ASSERT_TRUE(pending.keep(chunk(bytes(PendingFlowData::maxBytesPerFlow)), flows.back(), owner));
    }
    for (const UUID& flow : flows) EXPECT_NE(pending.held(flow), nullptr);
    // Growing the newest flow past the bound lets the oldest go, never the one growing.
    const UUID small = UUID::random();
    ASSERT_TRUE(pending.keep(chunk(bytes(PendingFlowData::maxBytes % PendingFlowData::maxBytesPerFlow)),
                             small, owner));
    EXPECT_NE(pending.held(flows[0]), nullptr);
    ASSERT_TRUE(pending.keep(chunk(bytes(PendingFlowData::maxBytes % PendingFlowData::maxBytesPerFlow + 1)),
                             small, owner));
    EXPECT_TRUE(pending.evicted(flows[0]));
    EXPECT_NE(pending.held(small), nullptr);
    for (size_t i = 1; i < fit; ++i) EXPECT_NE(pending.held(flows[i]), nullptr) << i;
}

// A flood of one account's flows lets go of that account's own flows, never another's.
TEST(PendingFlowData, LetsGoOfTheFlowsOfTheOwnerThatHoldsTheMost) {
    PendingFlowData pending;
    constexpr uint32_t user = 1000;
    constexpr uint32_t flooder = 1001;
    std::vector<UUID> users;
    for (int i = 0; i < 3; ++i) {
        users.push_back(UUID::random());
        ASSERT_TRUE(pending.keep(chunk(bytes(PendingFlowData::maxBytesPerFlow)), users.back(), user));
    }
    std::vector<UUID> flood;
    for (size_t i = 0; i < PendingFlowData::maxFlows + 10; ++i) {
        flood.push_back(UUID::random());
        ASSERT_TRUE(pending.keep(chunk(bytes(1)), flood.back(), flooder));
    }
    for (const UUID& flow : users) EXPECT_NE(pending.held(flow), nullptr);
    for (size_t i = 0; i < 13; ++i) EXPECT_TRUE(pending.evicted(flood[i])) << i;
    EXPECT_NE(pending.held(flood[13]), nullptr);
    // By bytes too: the flooder's large flows go before the user's older ones.
    std::vector<UUID> large;
    for (size_t i = 0; i < PendingFlowData::maxBytes / PendingFlowData::maxBytesPerFlow; ++i) {
        large.push_back(UUID::random());
        ASSERT_TRUE(pending.keep(chunk(bytes(PendingFlowData::maxBytesPerFlow)), large.back(), flooder));
    }
    for (const UUID& flow : users) EXPECT_NE(pending.held(flow), nullptr);
    EXPECT_NE(pending.held(large.back()), nullptr);
}

// What the store remembers of flows let go is bounded too: the oldest mark goes first.
TEST(PendingFlowData, RemembersALimitedNumberOfFlowsLetGo) {
    PendingFlowData pending;
    std::vector<UUID> flows;
    for (size_t i = 0; i < PendingFlowData::maxFlows + PendingFlowData::maxEvicted + 1; ++i) {
        flows.push_back(UUID::random());
        ASSERT_TRUE(pending.keep(chunk(bytes(1)), flows.back(), owner));
    }
    EXPECT_FALSE(pending.evicted(flows[0]));
    EXPECT_EQ(pending.held(flows[0]), nullptr);
    EXPECT_TRUE(pending.evicted(flows[1]));
    EXPECT_TRUE(pending.evicted(flows[PendingFlowData::maxEvicted]));
    EXPECT_NE(pending.held(flows[PendingFlowData::maxEvicted + 1]), nullptr);
}

TEST(PendingFlowData, DiscardForgetsOnlyThatFlow) {
    PendingFlowData pending;
    const UUID a = UUID::random();
    const UUID b = UUID::random();
    pending.discard(a);  // nothing held: no change
    ASSERT_TRUE(pending.keep(chunk(bytes(2)), a, owner));
    ASSERT_TRUE(pending.keep(chunk(bytes(5)), b, owner));
    pending.discard(a);
    pending.discard(a);
    EXPECT_FALSE(pending.accumulated(a, 2, bytes(1)));
    EXPECT_TRUE(pending.accumulated(b, 5, bytes(1)));
}

}  // namespace
}  // namespace tovrin
