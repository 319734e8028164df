#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include <absl/container/flat_hash_map.h>

namespace tovrin {

// The list installs each user has handed to the list queue and that have not ended yet. Each
// holds its list's text (up to 80 MiB) while it waits, and the queue stores one list at a time, so
// one administrator's many installs would pin memory and keep every other change of the lists
// waiting behind them. A user has at most `perUser` under way; one beyond them is refused as a
// list that could not be stored, and another user's install waits behind at most that many of
// each user's. Safe from any thread.
class ListInstallShares {
  public:
    static constexpr size_t perUser = 2;

    // Whether `user` may hand another install to the queue; when true, end must follow.
    bool begin(uint32_t user);
    void end(uint32_t user);

    // Ends an install as it goes out of scope, on every path.
    class Ending {
      public:
        Ending(ListInstallShares& shares, uint32_t user) : shares_(shares), user_(user) {}
        ~Ending() { shares_.end(user_); }
        Ending(const Ending&) = delete;
        Ending& operator=(const Ending&) = delete;

      private:
        ListInstallShares& shares_;
        const uint32_t user_;
    };

  private:
    std::mutex mutex_;
    absl::flat_hash_map<uint32_t, size_t> underWay_;
};

}  // namespace tovrin
