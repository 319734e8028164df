#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "TovrinCore/inspection/QUICFlights.h"
#include "TovrinCore/values/SipHasher.h"
#include "TovrinCore/values/UUID.h"

namespace tovrin {

// The first outbound bytes of flows whose server name is still being looked for, kept between the
// data callbacks that deliver them chunk by chunk. The callbacks of many flows run at once on
// different threads: the table is guarded by one lock, held only to find, insert or remove an
// entry, never while bytes are copied. Each flow's bytes are an immutable shared buffer, so a
// reader takes a reference to them and reads them unlocked.
//
// The store is bounded by flows and by bytes. Beyond either bound it lets go of one flow at a
// time, the oldest held of the owner (the account of the flow's app) that holds the most, so that
// one user's flood only ever costs that user's own flows. A flow let go is remembered (within a
// bound of its own) so that its caller can drop it rather than decide it without the bytes it
// needed.
class PendingFlowData {
  public:
    // A flow's outbound bytes from the start of its stream, and where each of its first chunks
    // ends in them. A UDP flow's chunks are its datagrams, whose boundaries a QUIC reader keeps:
    // a packet that ends the reading of one datagram must not hide the next. Of a flow to the QUIC
    // port only the datagrams that carry a flight still being read are held; those a server reads
    // nothing of are counted and let go.
    struct Gathered {
        std::vector<uint8_t> bytes;
        std::vector<size_t> chunkEnds;  // rising; at most maxChunkEnds, those of the first chunks
        // What the server's first datagrams told while the flow's name was looked for: how many
        // were read, and a QUIC server's first answer to each flight (the connection ID it chose,
        // or a Retry).
        size_t serverDatagrams = 0;
        std::vector<QUICFlights::Answer> serverAnswers = {};
        // QUIC: the stream's bytes not held (datagrams let go), and how many datagrams they were.
        uint64_t unheldBytes = 0;
        size_t unheldDatagrams = 0;
    };
    using Held = std::shared_ptr<const Gathered>;

    // Flows held at once.
    static constexpr size_t maxFlows = 4096;
    // Bytes held at once, over all flows.
    static constexpr size_t maxBytes = size_t{8} << 20;
    // The most bytes held for one flow: as many as a reader ever needs, a watched TLS flow's
    // first ClientHello and the window of the one after a HelloRetryRequest.
    static constexpr size_t maxBytesPerFlow = 337040;
    // Chunk boundaries kept for one flow: as many datagrams as a QUIC reading holds.
    static constexpr size_t maxChunkEnds = 10;
    // Flows let go that are remembered; beyond them the oldest is forgotten.
    static constexpr size_t maxEvicted = maxFlows;

    PendingFlowData() = default;
    PendingFlowData(const PendingFlowData&) = delete;
    PendingFlowData& operator=(const PendingFlowData&) = delete;

    // The flow's outbound bytes from the start of the stream through chunk, which begins at
    // offset, with chunk's end added to the held chunk ends; none when the held bytes do not end
    // exactly where chunk begins. Offset 0 is a flow's first chunk and gives chunk alone, whatever
    // is held. Stores nothing.
    std::optional<Gathered> accumulated(const UUID& flow, int64_t offset,
                                        std::span<const uint8_t> chunk) const;

    // What is held for flow; null when nothing is.
    Held held(const UUID& flow) const;

    // True when the store let go of the flow's bytes to make room, since it last held them.
    bool evicted(const UUID& flow) const;

    // Holds what was gathered for flow, whose app runs as owner, replacing what it held (what the
    // server told is kept when gathered has none of it), and lets go of other flows when the
    // store is over a bound. False, touching nothing, when the bytes exceed maxBytesPerFlow.
    bool keep(Gathered gathered, const UUID& flow, uint32_t owner);

    // Counts one more datagram of the server read for flow and, when answer is given and the flow
    // holds none for that flight yet, holds it. False, touching nothing, when the flow holds nothing.
    bool noteServerDatagram(const UUID& flow, const std::optional<QUICFlights::Answer>& answer);

    // Forgets the flow's bytes, and that they were let go; costs one load and no lock when the
    // store holds and remembers nothing.
    void discard(const UUID& flow);

  private:
    struct Entry {
        Held held;
        uint64_t age = 0;  // when the flow was first held: lower is older
        uint32_t owner = 0;
    };
    // What one owner holds: its bytes, and its flows by age.
    struct Share {
        size_t bytes = 0;
        std::map<uint64_t, UUID> byAge;
    };

    // Replaces entry's bytes, keeping the count of bytes held true.
    void replace(Entry& entry, Held held);
    // Lets go of one flow other than `keeping`: the oldest of the owner that holds the most flows
    // (over the flow bound) or bytes (over the byte bound). False when there is none.
    bool evictOne(const UUID& keeping);
    void erase(const UUID& flow);
    void remember(const UUID& flow);
    void publishCount() { count_.store(flows_.size() + evicted_.size(), std::memory_order_release); }

    mutable std::mutex mutex_;
    absl::flat_hash_map<UUID, Entry, KeyedHash> flows_;
    absl::flat_hash_map<uint32_t, Share> owners_;
    size_t bytes_ = 0;
    uint64_t nextAge_ = 0;
    absl::flat_hash_set<UUID, KeyedHash> evicted_;
    std::deque<UUID> evictedOrder_;  // oldest first; may name flows discarded since
    // Flows held and remembered, readable without the lock.
    std::atomic<size_t> count_{0};
};

}  // namespace tovrin
