#include "TovrinCore/flow/PendingFlowData.h"

#include "TovrinCore/inspection/QUICInitialAssembler.h"
#include "TovrinCore/inspection/TLSClientHelloParser.h"

namespace tovrin {

// A flow is held for as long as the TLS reader may still ask for more of it, and no longer.
static_assert(PendingFlowData::maxBytesPerFlow == TLSClientHelloParser::maxStreamSize);
// Past these, the QUIC reader gives up on the flow whatever the rest holds.
static_assert(PendingFlowData::maxChunkEnds == QUICInitialAssembler::maxDatagrams);

std::optional<PendingFlowData::Gathered> PendingFlowData::accumulated(const UUID& flow, int64_t offset,
                                                                      std::span<const uint8_t> chunk) const {
    if (offset == 0) return Gathered{std::vector<uint8_t>(chunk.begin(), chunk.end()), {chunk.size()}};
    const auto table = flows.load();
    const auto entry = table->find(flow);
    if (entry == table->end() || offset < 0 || entry->second->bytes.size() != static_cast<uint64_t>(offset)) {
        return std::nullopt;
    }
    const Gathered& held = *entry->second;
    Gathered joined;
    joined.bytes.reserve(held.bytes.size() + chunk.size());
    joined.bytes.insert(joined.bytes.end(), held.bytes.begin(), held.bytes.end());
    joined.bytes.insert(joined.bytes.end(), chunk.begin(), chunk.end());
    joined.chunkEnds = held.chunkEnds;
    if (joined.chunkEnds.size() < maxChunkEnds) joined.chunkEnds.push_back(joined.bytes.size());
    return joined;
}

PendingFlowData::Held PendingFlowData::held(const UUID& flow) const {
    const auto table = flows.load();
    const auto entry = table->find(flow);
    return entry == table->end() ? nullptr : entry->second;
}

bool PendingFlowData::keep(const Gathered& gathered, const UUID& flow) {
    if (gathered.bytes.size() > maxBytesPerFlow) return false;
    // Made once, outside the loop: a retry only re-points the table at the same buffer.
    const Held held = std::make_shared<const Gathered>(gathered);
    flows.update([&](Table table) {
        if (table.size() >= maxFlows && !table.contains(flow)) table.clear();
        table.insert_or_assign(flow, held);
        return table;
    });
    return true;
}

void PendingFlowData::discard(const UUID& flow) {
    const auto table = flows.load();
    if (table->empty() || !table->contains(flow)) return;
    flows.update([&](Table table) {
        table.erase(flow);
        return table;
    });
}

}  // namespace tovrin
