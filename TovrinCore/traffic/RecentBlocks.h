#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "TovrinCore/traffic/AppTraffic.h"
#include "TovrinCore/traffic/BlockCause.h"
#include "TovrinCore/values/AppIdentity.h"
#include "TovrinCore/values/Date.h"
#include "TovrinCore/values/SipHasher.h"

namespace tovrin {

// The short list of hosts that were newly blocked: each note of a fresh per-app traffic list adds
// the hosts whose blocked-flow count rose since the note before, and drops entries older than
// `lifetime`. A plain value with no clock of its own: it changes only when its owner calls it.
class RecentBlocks {
  public:
    // One newly blocked host of one app, identified by the app's id and the host.
    class Entry {
      public:
        Entry(std::string host, std::optional<AppIdentity> app, std::string appID, std::optional<BlockCause> cause,
              Date at)
            : cause(cause), at(at), host_(std::move(host)), app_(std::move(app)), appID_(std::move(appID)) {}

        const std::string& host() const { return host_; }
        const std::optional<AppIdentity>& app() const { return app_; }
        const std::string& appID() const { return appID_; }  // the app's AppTraffic::id
        // appID + "|" + host
        std::string id() const;

        std::optional<BlockCause> cause;  // the host's last block cause when the entry was made
        Date at;                          // the note that made the entry

        friend bool operator==(const Entry&, const Entry&) = default;

      private:
        std::string host_;
        std::optional<AppIdentity> app_;
        std::string appID_;
    };

    // How long an entry stays: it is dropped by the first note at least this long after it was made.
    static constexpr double lifetime = 300;

    RecentBlocks() = default;
    // The given entries, in order. As for a new list, the first note only sets the counts to
    // compare with and adds nothing.
    explicit RecentBlocks(std::vector<Entry> entries) : entries_(std::move(entries)) {}

    // The current entries, newest note first.
    const std::vector<Entry>& entries() const { return entries_; }

    // Compares each app's per-host blocked-flow counts with the previous note's and puts an entry
    // for every host whose count rose (or that was not blocked then) in front, in the order of the
    // traffic list; an older entry for the same host gives way. Addresses are never listed.
    void note(std::span<const AppTraffic> traffic, Date now);
    // Removes every entry with this id; the counts stay, so the host returns only when its count
    // rises again.
    void forget(std::string_view id);

    // Entries in order, and the counts of the previous note: a list that has noted nothing differs
    // from one that has noted a list without blocked hosts.
    friend bool operator==(const RecentBlocks&, const RecentBlocks&) = default;

  private:
    using Counts = absl::flat_hash_map<std::string, uint64_t, KeyedHash, std::equal_to<>>;

    std::vector<Entry> entries_;
    std::optional<Counts> counts_;  // blocked flows per entry id at the previous note; none before the first
};

}  // namespace tovrin
