#pragma once

#include <optional>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "TovrinCore/traffic/TrafficChanges.h"
#include "TovrinCore/traffic/TrafficPair.h"
#include "TovrinCore/traffic/TrafficRecord.h"
#include "TovrinCore/values/SipHasher.h"

namespace tovrin {

// A client's copy of the traffic records of one viewer, brought up to date by the change feed.
//
// The loop: ask for the changes after token(), apply() the answer, show records(). Whether an
// answer must be full is the history's decision, from the token the client sent; the cache takes
// every answer as it comes.
class TrafficCache {
  public:
    // The position to send with the next request; none before the first answer.
    const std::optional<TrafficChanges::Token>& token() const { return token_; }

    // Every held record once, in no defined order.
    std::vector<TrafficRecord> records() const;

    // A full answer replaces everything held; an incremental one replaces the records of the pairs
    // it names (also with lower counters) and keeps the others. Of one pair named twice the later
    // record stays. The token moves with every answer.
    void apply(const TrafficChanges& changes);

  private:
    using Pair = TrafficPair;

    absl::flat_hash_map<Pair, TrafficRecord, KeyedHash> totals_;
    std::optional<TrafficChanges::Token> token_;
};

}  // namespace tovrin
