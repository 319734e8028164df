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
    joined.serverDatagrams = held.serverDatagrams;
    joined.serverConnectionID = held.serverConnectionID;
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
    const Held made = std::make_shared<const Gathered>(gathered);
    flows.update([&](Table table) {
        Held held = made;
        const auto entry = table.find(flow);
        if (entry == table.end()) {
            if (table.size() >= maxFlows) table.clear();
        } else if (entry->second->serverDatagrams > gathered.serverDatagrams) {
            // The server's datagram was read between this flow's load and now: what it told stays.
            Gathered merged = gathered;
            merged.serverDatagrams = entry->second->serverDatagrams;
            merged.serverConnectionID = entry->second->serverConnectionID;
            held = std::make_shared<const Gathered>(std::move(merged));
        }
        table.insert_or_assign(flow, held);
        return table;
    });
    return true;
}

bool PendingFlowData::noteServerDatagram(const UUID& flow,
                                         std::optional<std::span<const uint8_t>> serverConnectionID) {
    bool noted = false;
    flows.update([&](Table table) {
        const auto entry = table.find(flow);
        noted = entry != table.end();
        if (!noted) return table;
        Gathered changed = *entry->second;
        ++changed.serverDatagrams;
        if (serverConnectionID && !changed.serverConnectionID) {
            changed.serverConnectionID.emplace(serverConnectionID->begin(), serverConnectionID->end());
        }
        entry->second = std::make_shared<const Gathered>(std::move(changed));
        return table;
    });
    return noted;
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
