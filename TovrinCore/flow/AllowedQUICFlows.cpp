/*
 * Keeps, for each allowed QUIC flow, the flights read so far, in 64 shards that each have their
 * own mutex and map. watch, readFlights and forget each lock only the shard that the flow's hash
 * picks. A full shard drops its oldest-watched flow.
 */
#include "TovrinCore/flow/AllowedQUICFlows.h"

#include <algorithm>
#include <bit>

namespace tovrin {

namespace {

// The hash's top bits: the table within the shard places its entries by the lower ones.
size_t shardIndex(const UUID& flow) {
    // With 64 shards, shardBits is 6, and shifting by 58 keeps the top six hash bits, giving an
    // index from 0 to 63.
    static_assert(std::has_single_bit(AllowedQUICFlows::shardCount) && sizeof(size_t) == 8);
    constexpr int shardBits = std::countr_zero(AllowedQUICFlows::shardCount);
    return KeyedHash{}(flow) >> (64 - shardBits);
}

}  // namespace

AllowedQUICFlows::Shard& AllowedQUICFlows::shardOf(const UUID& flow) {
    return shards_[shardIndex(flow)];
}

const AllowedQUICFlows::Shard& AllowedQUICFlows::shardOf(const UUID& flow) const {
    return shards_[shardIndex(flow)];
}

void AllowedQUICFlows::watch(const UUID& flow, std::span<const ReadFlight> read) {
    Shard& shard = shardOf(flow);
    std::lock_guard lock(shard.mutex);
    auto entry = shard.flows.find(flow);
    if (entry == shard.flows.end()) {
        // A shard that already holds 64 flows drops the one with the lowest age, found by scanning
        // the whole shard.
        if (shard.flows.size() >= maxFlowsPerShard) {
            const auto oldest = std::ranges::min_element(
                shard.flows, [](const auto& a, const auto& b) { return a.second.age < b.second.age; });
            shard.flows.erase(oldest);
        }
        entry = shard.flows.emplace(flow, Watch{{}, shard.nextAge++}).first;
    }
    std::vector<ReadFlight>& kept = entry->second.read;
    for (const ReadFlight& flight : read) {
        // A flight that is already kept is skipped. With eight kept, the front one goes first, so
        // the list stays oldest first.
        if (std::ranges::find(kept, flight) != kept.end()) continue;
        if (kept.size() >= maxReadFlights) kept.erase(kept.begin());
        kept.push_back(flight);
    }
}

std::optional<std::vector<AllowedQUICFlows::ReadFlight>> AllowedQUICFlows::readFlights(const UUID& flow) const {
    const Shard& shard = shardOf(flow);
    std::lock_guard lock(shard.mutex);
    const auto entry = shard.flows.find(flow);
    if (entry == shard.flows.end()) return std::nullopt;
    return entry->second.read;
}

bool AllowedQUICFlows::forget(const UUID& flow) {
    Shard& shard = shardOf(flow);
    std::lock_guard lock(shard.mutex);
    return shard.flows.erase(flow) > 0;
}

}  // namespace tovrin
