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
    using Bytes = std::shared_ptr<const std::vector<uint8_t>>;
    using Table = absl::flat_hash_map<UUID, Bytes, KeyedHash>;

    // Flows held at once; a new flow beyond them empties the whole table.
    static constexpr size_t maxFlows = 256;
    // The most bytes held for one flow: as many as the TLS reader ever needs.
    static constexpr size_t maxBytesPerFlow = 16544;

    PendingFlowData() : flows(Table{}) {}

    // The flow's outbound bytes from the start of the stream through chunk, which begins at
    // offset; none when the held bytes do not end exactly where chunk begins. Offset 0 is a flow's
    // first chunk and gives chunk alone, whatever is held. Stores nothing.
    std::optional<std::vector<uint8_t>> accumulated(const UUID& flow, int64_t offset,
                                                    std::span<const uint8_t> chunk) const;

    // Holds bytes (from the start of the flow's stream) for flow, replacing what it held. False,
    // touching nothing, when they exceed maxBytesPerFlow.
    bool keep(std::span<const uint8_t> bytes, const UUID& flow);

    // Forgets the flow's bytes; costs one load and no allocation when it holds none.
    void discard(const UUID& flow);

  private:
    AtomicSnapshot<Table> flows;
};

}  // namespace tovrin
