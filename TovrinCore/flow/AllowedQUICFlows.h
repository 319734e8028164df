#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "TovrinCore/values/AtomicSnapshot.h"
#include "TovrinCore/values/SipHasher.h"
#include "TovrinCore/values/UUID.h"

namespace tovrin {

// UDP flows to the QUIC port that were allowed on their first flight, watched for a second
// connection. A client may open a new connection from the same socket at any time, and a server
// makes one for every client Initial of a connection ID it does not know and reads the ClientHello
// it carries. So an Initial that opens under the keys of its own connection ID, an ID none of the
// flow's flights was read under, starts a new first flight: its datagrams are gathered and read
// like the first flight's, and the caller decides the flow again by what it names.
//
// A datagram without a long header (the bulk of every connection) costs one table load. The
// flows are spread over shards by a keyed hash of their identifier, each an immutable table swapped
// whole like PendingFlowData's, so that the callbacks of many flows never wait and a write copies
// only its shard's few entries, however many flows are open. A flow dropped from its shard by the
// limit is decided again by its address on its next datagram and watched from then on.
class AllowedQUICFlows {
  public:
    // Flows watched at once, spread over the shards; a new flow beyond its shard's part empties
    // that shard.
    static constexpr size_t maxFlows = 4096;
    static constexpr size_t shardCount = 64;
    static constexpr size_t maxFlowsPerShard = maxFlows / shardCount;
    // Connection IDs remembered per flow; beyond them the oldest is forgotten, so that a flight
    // read again under it is only decided again.
    static constexpr size_t maxConnectionIDs = 8;

    // What a datagram of a watched flow asks of the caller.
    struct Step {
        enum class Kind { pass, decide };
        Kind kind = Kind::pass;
        // decide: the name the new flight carries; none when it carries none the reader reads.
        std::optional<std::string> name;
    };

    AllowedQUICFlows();

    // Watches flow from now on, its first flight read under connectionID (none when no Initial of
    // it opened).
    void watch(const UUID& flow, std::optional<std::span<const uint8_t>> connectionID);

    // One outbound datagram of flow; none when the flow is not watched. decide once a new flight
    // is read to its end (a name, no name, or the reader's limits): its connection ID then counts
    // as read, and a caller that allows the flow keeps it watched.
    std::optional<Step> datagram(const UUID& flow, std::span<const uint8_t> bytes);

    // Stops watching flow (blocked, or ended); false when it was not watched.
    bool forget(const UUID& flow);

  private:
    struct Watch {
        std::vector<std::vector<uint8_t>> connectionIDs;  // of the flights read, oldest first
        // The new flight being gathered: its datagrams joined and where each ends.
        std::vector<uint8_t> flight;
        std::vector<size_t> flightEnds;
    };
    using Table = absl::flat_hash_map<UUID, std::shared_ptr<const Watch>, KeyedHash>;

    AtomicSnapshot<Table>& shardOf(const UUID& flow);
    void store(const UUID& flow, Watch watch);

    std::array<std::unique_ptr<AtomicSnapshot<Table>>, shardCount> shards;
};

}  // namespace tovrin
