#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "TovrinCore/values/AtomicSnapshot.h"
#include "TovrinCore/values/SipHasher.h"
#include "TovrinCore/values/UUID.h"

namespace tovrin {

// The first outbound bytes of flows whose server name is still being looked for, kept between the
// data callbacks that deliver them chunk by chunk. The callbacks of many flows run at once on
// different threads, so the table is an immutable value swapped whole: readers take one atomic
// load, writers a compare-exchange loop. Each flow's bytes are an immutable shared buffer, so a
// write copies the table's pointers, never the bytes of every held flow.
class PendingFlowData {
  public:
    // A flow's outbound bytes from the start of its stream, and where each of its first chunks
    // ends in them. A UDP flow's chunks are its datagrams, whose boundaries a QUIC reader keeps:
    // a packet that ends the reading of one datagram must not hide the next.
    struct Gathered {
        std::vector<uint8_t> bytes;
        std::vector<size_t> chunkEnds;  // rising; at most maxChunkEnds, those of the first chunks
        // What the server's first datagrams told while the flow's name was looked for: how many
        // were read, and the connection ID a QUIC server chose, to which its client moves.
        size_t serverDatagrams = 0;
        std::optional<std::vector<uint8_t>> serverConnectionID = std::nullopt;
    };
    using Held = std::shared_ptr<const Gathered>;
    using Table = absl::flat_hash_map<UUID, Held, KeyedHash>;

    // Flows held at once; a new flow beyond them empties the whole table.
    static constexpr size_t maxFlows = 256;
    // The most bytes held for one flow: as many as the TLS reader ever needs.
    static constexpr size_t maxBytesPerFlow = 16544;
    // Chunk boundaries kept for one flow: as many datagrams as the QUIC reader ever reads apart.
    static constexpr size_t maxChunkEnds = 8;

    PendingFlowData() : flows(Table{}) {}

    // The flow's outbound bytes from the start of the stream through chunk, which begins at
    // offset, with chunk's end added to the held chunk ends; none when the held bytes do not end
    // exactly where chunk begins. Offset 0 is a flow's first chunk and gives chunk alone, whatever
    // is held. Stores nothing.
    std::optional<Gathered> accumulated(const UUID& flow, int64_t offset,
                                        std::span<const uint8_t> chunk) const;

    // What is held for flow; null when nothing is.
    Held held(const UUID& flow) const;

    // Holds what was gathered for flow, replacing what it held (what the server told is kept when
    // gathered has none of it). False, touching nothing, when the bytes exceed maxBytesPerFlow.
    bool keep(const Gathered& gathered, const UUID& flow);

    // Counts one more datagram of the server read for flow and, when serverConnectionID is given
    // and none is held yet, holds it. False, touching nothing, when the flow holds nothing.
    bool noteServerDatagram(const UUID& flow, std::optional<std::span<const uint8_t>> serverConnectionID);

    // Forgets the flow's bytes; costs one load and no allocation when it holds none.
    void discard(const UUID& flow);

  private:
    AtomicSnapshot<Table> flows;
};

}  // namespace tovrin
