#include "TovrinCore/flow/PendingFlowData.h"

#include <algorithm>
#include <utility>

#include "TovrinCore/inspection/HTTPHostParser.h"
#include "TovrinCore/inspection/OutboundInspector.h"
#include "TovrinCore/inspection/TLSClientHelloParser.h"

namespace tovrin {

// A flow is held for as long as a reader may still ask for more of it, and no longer: the TLS
// reader's window for the first ClientHello and, once it is whole, the one for the second.
static_assert(PendingFlowData::maxBytesPerFlow == 2 * TLSClientHelloParser::maxStreamSize);
static_assert(HTTPHostParser::maxHeaderSize <= PendingFlowData::maxBytesPerFlow);
// Past these, the QUIC reader gives up on the flow whatever the rest holds.
static_assert(PendingFlowData::maxChunkEnds == OutboundInspector::maxQUICDatagrams);
// The largest flow always fits, whatever else is let go for it.
static_assert(PendingFlowData::maxBytesPerFlow <= PendingFlowData::maxBytes);

std::optional<PendingFlowData::Gathered> PendingFlowData::accumulated(const UUID& flow, int64_t offset,
                                                                      std::span<const uint8_t> chunk) const {
    if (offset == 0) return Gathered{std::vector<uint8_t>(chunk.begin(), chunk.end()), {chunk.size()}};
    const Held entry = held(flow);
    if (!entry || offset < 0 || entry->bytes.size() != static_cast<uint64_t>(offset)) return std::nullopt;
    Gathered joined;
    joined.bytes.reserve(entry->bytes.size() + chunk.size());
    joined.bytes.insert(joined.bytes.end(), entry->bytes.begin(), entry->bytes.end());
    joined.bytes.insert(joined.bytes.end(), chunk.begin(), chunk.end());
    joined.chunkEnds = entry->chunkEnds;
    if (joined.chunkEnds.size() < maxChunkEnds) joined.chunkEnds.push_back(joined.bytes.size());
    joined.serverDatagrams = entry->serverDatagrams;
    joined.serverAnswers = entry->serverAnswers;
    return joined;
}

PendingFlowData::Held PendingFlowData::held(const UUID& flow) const {
    if (count_.load(std::memory_order_acquire) == 0) return nullptr;
    std::lock_guard lock(mutex_);
    const auto entry = flows_.find(flow);
    return entry == flows_.end() ? nullptr : entry->second.held;
}

bool PendingFlowData::evicted(const UUID& flow) const {
    if (count_.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard lock(mutex_);
    return evicted_.contains(flow);
}

bool PendingFlowData::keep(Gathered gathered, const UUID& flow, uint32_t owner) {
    if (gathered.bytes.size() > maxBytesPerFlow) return false;
    // Made outside the lock; only the rare merge below copies under it.
    const size_t serverDatagrams = gathered.serverDatagrams;
    Held made = std::make_shared<const Gathered>(std::move(gathered));
    std::lock_guard lock(mutex_);
    evicted_.erase(flow);
    const auto found = flows_.find(flow);
    if (found == flows_.end()) {
        Share& share = owners_[owner];
        const uint64_t age = nextAge_++;
        share.byAge.emplace(age, flow);
        Entry& entry = flows_[flow];
        entry.age = age;
        entry.owner = owner;
        replace(entry, std::move(made));
    } else {
        Entry& entry = found->second;
        if (entry.held->serverDatagrams > serverDatagrams) {
            // The server's datagram was read between this flow's load and now: what it told stays.
            Gathered merged = *made;
            merged.serverDatagrams = entry.held->serverDatagrams;
            merged.serverAnswers = entry.held->serverAnswers;
            made = std::make_shared<const Gathered>(std::move(merged));
        }
        replace(entry, std::move(made));
    }
    while ((flows_.size() > maxFlows || bytes_ > maxBytes) && evictOne(flow)) {
    }
    publishCount();
    return true;
}

bool PendingFlowData::noteServerDatagram(const UUID& flow, const std::optional<QUICFlights::Answer>& answer) {
    std::lock_guard lock(mutex_);
    const auto found = flows_.find(flow);
    if (found == flows_.end()) return false;
    Gathered changed = *found->second.held;
    ++changed.serverDatagrams;
    // A client takes only the server's first answer to each flight.
    if (answer && std::ranges::none_of(changed.serverAnswers, [&](const QUICFlights::Answer& noted) {
            return noted.isForSameFlight(*answer);
        })) {
        changed.serverAnswers.push_back(*answer);
    }
    replace(found->second, std::make_shared<const Gathered>(std::move(changed)));
    return true;
}

void PendingFlowData::discard(const UUID& flow) {
    if (count_.load(std::memory_order_acquire) == 0) return;
    std::lock_guard lock(mutex_);
    erase(flow);
    evicted_.erase(flow);
    publishCount();
}

void PendingFlowData::replace(Entry& entry, Held held) {
    Share& share = owners_[entry.owner];
    const size_t before = entry.held ? entry.held->bytes.size() : 0;
    const size_t after = held->bytes.size();
    bytes_ = bytes_ - before + after;
    share.bytes = share.bytes - before + after;
    entry.held = std::move(held);
}

bool PendingFlowData::evictOne(const UUID& keeping) {
    const bool overFlows = flows_.size() > maxFlows;
    const UUID* victim = nullptr;
    size_t most = 0;
    for (const auto& [owner, share] : owners_) {
        const size_t load = overFlows ? share.byAge.size() : share.bytes;
        if (load <= most) continue;
        // The flow being kept is never the one let go for it.
        for (const auto& [age, flow] : share.byAge) {
            if (flow == keeping) continue;
            victim = &flow;
            most = load;
            break;
        }
    }
    if (victim == nullptr) return false;
    const UUID gone = *victim;
    erase(gone);
    remember(gone);
    return true;
}

void PendingFlowData::erase(const UUID& flow) {
    const auto found = flows_.find(flow);
    if (found == flows_.end()) return;
    const Entry& entry = found->second;
    const auto share = owners_.find(entry.owner);
    share->second.bytes -= entry.held->bytes.size();
    share->second.byAge.erase(entry.age);
    if (share->second.byAge.empty()) owners_.erase(share);
    bytes_ -= entry.held->bytes.size();
    flows_.erase(found);
}

void PendingFlowData::remember(const UUID& flow) {
    evicted_.insert(flow);
    evictedOrder_.push_back(flow);
    if (evictedOrder_.size() > maxEvicted) {
        evicted_.erase(evictedOrder_.front());
        evictedOrder_.pop_front();
    }
}

}  // namespace tovrin
