#pragma once

#include <optional>
#include <variant>

#include <absl/container/flat_hash_map.h>

#include "TovrinCore/values/AppIdentity.h"
#include "TovrinCore/values/AtomicSnapshot.h"
#include "TovrinCore/values/SipHasher.h"
#include "TovrinFilter/ProcessKey.h"

namespace tovrin {

// The identity found for each running process, so that its app is looked up once, not once per
// flow. Readers on any thread take the current map with one atomic load and never wait. Only the
// identity queue stores, one store at a time: a store loads the map, changes a copy and publishes
// it with a plain exchange, which loses nothing because there is no second writer.
//
// Entries never expire; the map holds at most `capacity()` entries (4096 in the filter) and is
// emptied whole when a store finds it full, which keeps stores simple at the price of one new
// lookup per live process.
class ProcessIdentityCache {
  public:
    static constexpr size_t defaultCapacity = 4096;

    // The process was identified.
    struct Identified {
        AppIdentity identity;
        friend bool operator==(const Identified&, const Identified&) = default;
    };
    // The process was looked up and nothing identifies it; its later flows need no new lookup.
    struct Unknown {
        friend bool operator==(const Unknown&, const Unknown&) = default;
    };
    using Entry = std::variant<Identified, Unknown>;
    using Map = absl::flat_hash_map<ProcessKey, Entry, KeyedHash>;

    explicit ProcessIdentityCache(size_t capacity = defaultCapacity) : entries_(Map{}), capacity_(capacity) {}
    ProcessIdentityCache(const ProcessIdentityCache&) = delete;
    ProcessIdentityCache& operator=(const ProcessIdentityCache&) = delete;

    // The cached entry; none when the process was never looked up (or the map was emptied since).
    std::optional<Entry> entry(const ProcessKey& key) const;

    // Stores `identified` with the identity, or `unknown` without one, replacing any entry of the
    // key. A full map is emptied first, even when it holds the key.
    void store(const std::optional<AppIdentity>& identity, const ProcessKey& key);

    // The published map, for tests and diagnostics.
    std::shared_ptr<const Map> entries() const { return entries_.load(); }
    size_t capacity() const { return capacity_; }

  private:
    AtomicSnapshot<Map> entries_;
    const size_t capacity_;
};

}  // namespace tovrin
