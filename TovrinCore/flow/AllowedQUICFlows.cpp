#include "TovrinCore/flow/AllowedQUICFlows.h"

#include <algorithm>
#include <bit>

#include "TovrinCore/inspection/OutboundInspector.h"
#include "TovrinCore/inspection/QUICInitialAssembler.h"

namespace tovrin {

namespace {

constexpr uint8_t longHeaderBit = 0x80;

AllowedQUICFlows::Step decided(const SNIInspection& inspection) {
    AllowedQUICFlows::Step step{AllowedQUICFlows::Step::Kind::decide, std::nullopt};
    if (inspection.isFound()) step.name = inspection.name();
    return step;
}

}  // namespace

AllowedQUICFlows::AllowedQUICFlows() {
    for (auto& shard : shards) shard = std::make_unique<AtomicSnapshot<Table>>(Table{});
}

AtomicSnapshot<AllowedQUICFlows::Table>& AllowedQUICFlows::shardOf(const UUID& flow) {
    // The hash's top bits: the table within the shard places its entries by the lower ones.
    static_assert(std::has_single_bit(shardCount) && sizeof(size_t) == 8);
    constexpr int shardBits = std::countr_zero(shardCount);
    return *shards[KeyedHash{}(flow) >> (64 - shardBits)];
}

void AllowedQUICFlows::watch(const UUID& flow, std::optional<std::span<const uint8_t>> connectionID) {
    Watch watch;
    if (connectionID) watch.connectionIDs.emplace_back(connectionID->begin(), connectionID->end());
    store(flow, std::move(watch));
}

void AllowedQUICFlows::store(const UUID& flow, Watch watch) {
    const auto held = std::make_shared<const Watch>(std::move(watch));
    shardOf(flow).update([&](Table table) {
        if (table.size() >= maxFlowsPerShard && !table.contains(flow)) table.clear();
        table.insert_or_assign(flow, held);
        return table;
    });
}

bool AllowedQUICFlows::forget(const UUID& flow) {
    AtomicSnapshot<Table>& shard = shardOf(flow);
    const auto table = shard.load();
    if (table->empty() || !table->contains(flow)) return false;
    shard.update([&](Table table) {
        table.erase(flow);
        return table;
    });
    return true;
}

std::optional<AllowedQUICFlows::Step> AllowedQUICFlows::datagram(const UUID& flow,
                                                                 std::span<const uint8_t> bytes) {
    const auto table = shardOf(flow).load();
    const auto entry = table->find(flow);
    if (entry == table->end()) return std::nullopt;
    // Short headers are the connections already read; a server starts none for them.
    if (bytes.empty() || (bytes[0] & longHeaderBit) == 0) return Step{};
    const Watch& watch = *entry->second;

    Watch changed = watch;
    if (changed.flight.empty()) {
        // A new flight starts only with an Initial that opens under its own ID's keys, an ID no
        // flight of the flow was read under; the flow's own Initials (a retransmission, an ACK
        // under the server's ID) open under none or under a read one.
        const OutboundInspector::QUICReading first = OutboundInspector::readQUIC(bytes, {});
        if (!first.connectionID ||
            std::ranges::find(watch.connectionIDs, *first.connectionID) != watch.connectionIDs.end()) {
            return Step{};
        }
    }
    changed.flight.insert(changed.flight.end(), bytes.begin(), bytes.end());
    if (changed.flightEnds.size() < QUICInitialAssembler::maxDatagrams) {
        changed.flightEnds.push_back(changed.flight.size());
    }
    const OutboundInspector::QUICReading reading =
        OutboundInspector::readQUIC(changed.flight, changed.flightEnds);
    if (reading.inspection.kind() == SNIInspection::Kind::needMoreData) {
        store(flow, std::move(changed));
        return Step{};
    }
    // Read to its end: the flight's ID counts as read, whatever the caller decides.
    if (reading.connectionID) {
        if (changed.connectionIDs.size() >= maxConnectionIDs)
            changed.connectionIDs.erase(changed.connectionIDs.begin());
        changed.connectionIDs.push_back(*reading.connectionID);
    }
    changed.flight.clear();
    changed.flightEnds.clear();
    store(flow, std::move(changed));
    return decided(reading.inspection);
}

}  // namespace tovrin
