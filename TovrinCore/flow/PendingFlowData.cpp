#include "TovrinCore/flow/PendingFlowData.h"

#include "TovrinCore/inspection/TLSClientHelloParser.h"

namespace tovrin {

// A flow is held for as long as the TLS reader may still ask for more of it, and no longer.
static_assert(PendingFlowData::maxBytesPerFlow == TLSClientHelloParser::maxStreamSize);

std::optional<std::vector<uint8_t>> PendingFlowData::accumulated(const UUID& flow, int64_t offset,
                                                                 std::span<const uint8_t> chunk) const {
    if (offset == 0) return std::vector<uint8_t>(chunk.begin(), chunk.end());
    const auto table = flows.load();
    const auto entry = table->find(flow);
    if (entry == table->end() || offset < 0 || entry->second->size() != static_cast<uint64_t>(offset)) {
        return std::nullopt;
    }
    std::vector<uint8_t> joined;
    joined.reserve(entry->second->size() + chunk.size());
    joined.insert(joined.end(), entry->second->begin(), entry->second->end());
    joined.insert(joined.end(), chunk.begin(), chunk.end());
    return joined;
}

bool PendingFlowData::keep(std::span<const uint8_t> bytes, const UUID& flow) {
    if (bytes.size() > maxBytesPerFlow) return false;
    // Made once, outside the loop: a retry only re-points the table at the same buffer.
    const Bytes buffer = std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end());
    flows.update([&](Table table) {
        if (table.size() >= maxFlows && !table.contains(flow)) table.clear();
        table.insert_or_assign(flow, buffer);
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
