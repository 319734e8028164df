#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include <absl/container/flat_hash_map.h>

namespace tovrin {

// Room for the large requests on the control socket, from their first byte until their handling
// ends (what is built of a request may take more than its bytes), counted at the length each
// announced: one budget in all, of which each user holds at most a share, so that no user (an
// administrator included: only they may send large requests) holds all of it. A request that
// finds no room closes its connection rather than waiting for it. Safe from any thread.
class ControlRequestBudget {
  public:
    ControlRequestBudget(size_t total, size_t perUser) : total_(total), perUser_(perUser) {}

    // Takes `bytes` for `uid`; false, taking nothing, when they would pass the user's share or
    // the whole.
    bool reserve(uint32_t uid, size_t bytes);
    void release(uint32_t uid, size_t bytes);

    size_t held() const;

  private:
    const size_t total_;
    const size_t perUser_;
    mutable std::mutex mutex_;
    size_t held_ = 0;
    absl::flat_hash_map<uint32_t, size_t> ofUser_;
};

}  // namespace tovrin
