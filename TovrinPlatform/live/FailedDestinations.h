#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "TovrinCore/values/IPAddress.h"
#include "TovrinCore/values/SipHasher.h"
#include "TovrinPlatform/live/ConnectFailure.h"
#include "TovrinPlatform/live/FailedDestinationChange.h"
#include "TovrinPlatform/provider/NetworkEndpoint.h"

namespace tovrin {

// The destinations (address and port) that the live host's connects to servers failed to lately,
// by the user whose app asked for each. The listener completes every app's handshake before the
// server is asked, so without them an app would see every address "connect" and could never fall
// back from one that does not work; while a destination is remembered, the kernel's table answers
// that user's new connections to it as the server did (a reset, nothing, an ICMP error).
//
// The entries are a user's own: one user's failed connects never change what another user's
// connections see. They last `seconds` (and a moment longer here than in the kernel, which starts
// an entry's time only when the change reaches it, so that the kernel never holds one this does
// not know of), and an entry is forgotten as soon as a connect of its user to it succeeds. At most
// `capacity` are held, a user's at most `perUser`: beyond its share a user's oldest entry makes
// room; a table full of entries of other users remembers nothing more until some expire (the app
// then meets the server only through its accepted connection, as if nothing were remembered).
//
// Changes are kept in the order they were made, for the kernel's table. Safe to use from any thread.
class FailedDestinations {
  public:
    FailedDestinations(size_t capacity, size_t perUser, double seconds);

    // A connect of the user's to `destination` (an address) failed so at `now`. False when it is
    // not remembered: the table is full, or the destination is no address.
    bool remember(uint32_t user, const NetworkEndpoint& destination, ConnectFailure failure, double now);
    // A connect of the user's to `destination` succeeded. Takes no lock while nothing is remembered.
    void forget(uint32_t user, const NetworkEndpoint& destination, double now);

    // Whether changes wait to be taken. Takes no lock.
    bool changed() const { return changed_.load(); }
    // The changes made since the last call, in order.
    std::vector<FailedDestinationChange> takeChanges();
    // Entries held, some of which the kernel may have let expire already.
    size_t size() const { return size_.load(); }

  private:
    struct Key {
        uint32_t user;
        IPAddress address;
        uint16_t port;
        friend bool operator==(const Key&, const Key&) = default;
        friend void hashAppend(SipHasher& hasher, const Key& key) {
            hasher.addU64(key.user);
            hashAppend(hasher, key.address);
            hasher.addU64(key.port);
        }
    };
    struct Entry {
        ConnectFailure failure;
        double keptUntil;
    };

    // With mutex_ held.
    void erase(const Key& key, const Entry& entry, double now);
    void record(const Key& key, std::optional<ConnectFailure> before, std::optional<ConnectFailure> after);
    // Drops the entries the kernel let expire; no change is recorded for them.
    void dropExpired(double now);
    size_t heldBy(uint32_t user) const;

    const size_t capacity_;
    const size_t perUser_;
    const double seconds_;
    mutable std::mutex mutex_;
    absl::flat_hash_map<Key, Entry, KeyedHash> entries_;
    absl::flat_hash_map<uint32_t, size_t> byUser_;
    std::vector<FailedDestinationChange> changes_;
    std::atomic<size_t> size_ = 0;
    std::atomic<bool> changed_ = false;
};

}  // namespace tovrin
