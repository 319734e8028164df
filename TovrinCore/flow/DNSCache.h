#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <absl/container/flat_hash_map.h>

#include "TovrinCore/inspection/DNSResponse.h"
#include "TovrinCore/values/AtomicSnapshot.h"
#include "TovrinCore/values/IPAddress.h"
#include "TovrinCore/values/SipHasher.h"

namespace tovrin {

// Maps addresses back to the names that were looked up for them, so that a connection that carries
// no name of its own can be decided by the name its client asked for. Writers take a lock; lookups
// take none: they read the copy of the table published after each write. Times are whole seconds
// of system uptime, given by the caller, so expiry does not follow the wall clock.
class DNSCache {
  public:
    struct Entry {
        // Shared by every address of one response, so that publishing the table copies pointers.
        std::shared_ptr<const std::string> domain;
        uint64_t expires = 0;  // uptime at which the entry stops answering

        friend bool operator==(const Entry& a, const Entry& b) {
            return a.expires == b.expires &&
                   (a.domain == b.domain || (a.domain && b.domain && *a.domain == *b.domain));
        }
    };
    // Keys carry their keyed hash, so that copying the table for readers hashes nothing again.
    // Lookups by a plain IPAddress hash it once.
    struct Key {
        IPAddress address;
        size_t hash;
    };
    struct KeyHash {
        using is_transparent = void;
        size_t operator()(const Key& key) const { return key.hash; }
        // The keyed SipHash of the address's two words and family, fed a word at a time.
        size_t operator()(const IPAddress& address) const {
            SipHasher hasher;
            hasher.addWord(address.v6High());  // 0 for IPv4
            hasher.addWord(address.v6Low());   // the 32-bit address for IPv4
            hasher.addTail(static_cast<uint64_t>(address.family()), 1);
            return static_cast<size_t>(hasher.finish());
        }
    };
    struct KeyEqual {
        using is_transparent = void;
        bool operator()(const Key& a, const Key& b) const { return a.address == b.address; }
        bool operator()(const Key& a, const IPAddress& b) const { return a.address == b; }
        bool operator()(const IPAddress& a, const Key& b) const { return a == b.address; }
    };
    using Table = absl::flat_hash_map<Key, Entry, KeyHash, KeyEqual>;

    // Bounds, inclusive, that every record's time to live is clamped to.
    struct TTLRange {
        uint64_t lowerBound;
        uint64_t upperBound;
    };

    static constexpr int64_t minimumCapacity = 16;

    // A capacity below the minimum is raised to it.
    DNSCache(int64_t capacity, TTLRange ttlRange);

    DNSCache(const DNSCache&) = delete;
    DNSCache& operator=(const DNSCache&) = delete;

    // Maps every address of the response to its question; the newest answer for an address wins.
    // Evicts when the table grows past its capacity, then publishes the table to readers.
    void record(const DNSResponse& response, uint64_t now);

    // The name recorded for the address, while now is before its expiry. Never waits.
    std::optional<std::string> domain(const IPAddress& address, uint64_t now) const;

    int64_t capacity() const { return capacity_; }
    TTLRange ttlRange() const { return ttlRange_; }
    // The working table (a copy taken under the writers' lock) and the table readers see.
    Table entries() const;
    std::shared_ptr<const Table> published() const { return published_.load(); }

  private:
    void evict(uint64_t now, const DNSResponse& recorded);

    mutable std::mutex writerLock_;
    Table entries_;  // guarded by writerLock_
    AtomicSnapshot<Table> published_;
    const int64_t capacity_;
    const TTLRange ttlRange_;
};

}  // namespace tovrin
