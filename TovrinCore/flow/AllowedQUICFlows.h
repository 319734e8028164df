#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "TovrinCore/inspection/QUICInitialAssembler.h"
#include "TovrinCore/values/SipHasher.h"
#include "TovrinCore/values/UUID.h"

namespace tovrin {

// UDP flows to the QUIC port that were allowed, watched for another connection. A client may open
// a new connection from the same socket at any time, and a server makes one for every client
// Initial under a connection ID it does not know (or one it let go) and reads the ClientHello it
// carries. So the flights of a watched flow read so far are remembered here, and the caller reads
// each later long-header datagram against them (QUICFlights): the flow's own datagrams change
// nothing, a new flight is read like the first and decides the flow again. The datagrams of a new
// flight being read are held with the flow's first bytes, not here.
//
// The flows are spread over shards by a keyed hash of their identifier, each a table changed in
// place under its own lock, so that the callbacks of many flows seldom meet and a change touches
// one entry. A shard beyond its part of the limit lets its oldest flow go; a flow let go is read
// again from its next long-header datagram, as one whose flights are not known.
class AllowedQUICFlows {
  public:
    using ReadFlight = QUICInitialAssembler::ReadFlight;

    // Flows watched at once, spread over the shards.
    static constexpr size_t maxFlows = 4096;
    static constexpr size_t shardCount = 64;
    static constexpr size_t maxFlowsPerShard = maxFlows / shardCount;
    // Flights remembered per flow; beyond them the oldest is forgotten, so that a flight read again
    // under its ID is only decided again.
    static constexpr size_t maxReadFlights = 8;

    AllowedQUICFlows() = default;
    AllowedQUICFlows(const AllowedQUICFlows&) = delete;
    AllowedQUICFlows& operator=(const AllowedQUICFlows&) = delete;

    // Watches flow from now on, with the flights read so far (none when none was read to its end),
    // or adds them to those of a flow watched already.
    void watch(const UUID& flow, std::span<const ReadFlight> read);

    // The flights read of a watched flow, oldest first; none when the flow is not watched.
    std::optional<std::vector<ReadFlight>> readFlights(const UUID& flow) const;

    // Stops watching flow (blocked, or ended); false when it was not watched.
    bool forget(const UUID& flow);

  private:
    struct Watch {
        std::vector<ReadFlight> read;
        uint64_t age = 0;  // when it began to be watched: lower is older
    };
    struct Shard {
        mutable std::mutex mutex;
        absl::flat_hash_map<UUID, Watch, KeyedHash> flows;
        uint64_t nextAge = 0;
    };

    Shard& shardOf(const UUID& flow);
    const Shard& shardOf(const UUID& flow) const;

    std::array<Shard, shardCount> shards_;
};

}  // namespace tovrin
