#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "TovrinCore/traffic/AppInterner.h"
#include "TovrinCore/traffic/BlockCause.h"
#include "TovrinCore/traffic/FlowEvent.h"
#include "TovrinCore/traffic/Insight.h"
#include "TovrinCore/traffic/ListBlock.h"
#include "TovrinCore/traffic/ListBlockLog.h"
#include "TovrinCore/traffic/OverflowHost.h"
#include "TovrinCore/traffic/TrafficBucket.h"
#include "TovrinCore/traffic/TrafficChanges.h"
#include "TovrinCore/traffic/TrafficRecord.h"
#include "TovrinCore/traffic/TrafficStore.h"
#include "TovrinCore/values/Date.h"
#include "TovrinCore/values/UUID.h"

namespace tovrin {

namespace test {
class TrafficAggregatorPeer;
}

// The traffic history of the running filter: it folds every verdict and byte report into hourly
// records per owner, app and host, keeps them until a flush writes them to the traffic database,
// tracks the byte counters of the allowed flows still open, numbers every change for the
// companion app's change feed, and remembers the latest blocklist hits.
//
// A plain single-threaded class: every operation runs whole and must not overlap another. The
// filter reaches it through SerialTrafficAggregator, which runs one operation at a time; the flow
// path never calls it, it hands events to a bounded stream that one consumer applies.
//
// Memory stays bounded whatever happens to the database: pending records beyond maxPending keys
// fold into one record per owner, app and hour under the host "…"; records older than the
// retention are dropped when they cannot be written (the next prune would delete them anyway);
// identity notes are collected only with a database, and at most maxPendingNotes of them.
class TrafficAggregator {
  public:
    // The host of the records that collect traffic once the pending table is full: U+2026.
    static constexpr std::string_view overflowHost = OverflowHost::text;
    // The retention periods, in days, that a client offers.
    static constexpr std::array<int, 4> retentionChoices = {7, 30, 90, 365};
    // Seconds of history the insights look at.
    static constexpr double insightWindow = 604800;

    static constexpr size_t maxNotedIdentities = 50000;
    static constexpr size_t maxPendingNotes = 50000;
    static constexpr size_t maxChangedPairs = 5000;
    static constexpr int64_t minRetentionDays = 1;
    static constexpr int64_t maxRetentionDays = 3650;
    static constexpr double pruneInterval = 3600;  // seconds between pruning attempts
    // Rows one flush deletes at most (whole hours, at least the oldest): a larger prune goes on at
    // the next flushes, each a few hundred milliseconds at most.
    static constexpr int64_t maxPrunedRows = 50000;
    // Changed pairs up to which a change request is answered pair by pair; past it one query of
    // the whole table is cheaper, and the answer is full.
    static constexpr size_t maxIncrementalPairs = 300;

    // Opens the database at the path when one is given; without a path the history is kept in
    // memory only. A database that cannot be opened (a full disk) leaves the history in memory
    // until a flush opens it (isPersistent() false meanwhile). The limits: pending keys from which
    // new keys fold into the overflow host, and open flows at which the open-flow table is emptied.
    TrafficAggregator(const std::optional<std::string>& databasePath, size_t maxPending, size_t maxOpenFlows);
    ~TrafficAggregator();
    TrafficAggregator(const TrafficAggregator&) = delete;
    TrafficAggregator& operator=(const TrafficAggregator&) = delete;

    // Whether the history is kept on disk now.
    bool isPersistent() const { return store_ != nullptr; }
    // Why the history is not kept on disk (the database's path and the cause); empty when it is.
    const std::string& openError() const { return openError_; }
    // Whether a flush tries to open the database: it has a path and is not open yet.
    bool awaitsDatabase() const { return databasePath_ && !store_; }

    // Folds one verdict or byte report into the history. Constant work: a few hash lookups, no
    // database access, and no allocation for a key that is already pending.
    void apply(FlowEvent event);

    // Writes the pending records and identity notes in one transaction and prunes hours past the
    // retention at most once an hour (a prune of more than maxPrunedRows rows goes on at the
    // following flushes, each a new epoch). True when everything due succeeded or there is no
    // database path; false when a step failed, the database's open included, in which case what
    // failed to be written stays pending and is written, once, by a later flush. A database that
    // did not open is tried first, and a reset whose deletes failed is redone next.
    bool flush(Date now);

    // Forgets the whole history, in memory and in the database (the retention setting stays),
    // and starts a new change-feed epoch. False when the database's deletes failed: memory is
    // cleared all the same, the stored history counts as gone, and the next flush deletes it
    // before it writes anything.
    bool reset();

    // Days of history kept: the stored setting, read as 1 to 3650 whatever another writer left;
    // 30 when none is stored or there is no database.
    int64_t retentionDays();
    // Stores the retention, clamped to 1 to 3650 days (a failed write is dropped), and makes the
    // next flush prune with it.
    void setRetentionDays(int64_t days);

    // Queries. Each takes the traffic a viewer may see: the system's (owner 0) always, another
    // owner's only without a viewer or when it is the viewer's own; and the hours from the hour of
    // `since` on, or every hour for none, and also for a date that has no hour (not a number,
    // infinite, beyond 64 bits), which a client may send and must not end the process. A failing
    // database query leaves out the stored rows; the pending records are still answered.

    // One record per app and host, summed over the owners and hours: the stored totals plus what
    // is pending, the last block cause that of the latest record that has one (by hour, then by
    // last sighting, then owner). Sorted by app storage key, then host, byte-wise.
    std::vector<TrafficRecord> records(std::optional<Date> since, std::optional<uint32_t> viewer);
    // The changes after a client's position: only the records of the pairs that changed since
    // (each with its whole totals), or the whole list when the position cannot be served (no token,
    // another epoch, another first hour, a sequence ahead of ours, or more than 300 changed pairs).
    // The answer's token is the current position with this request's first hour.
    TrafficChanges changes(std::optional<Date> since, const std::optional<TrafficChanges::Token>& after,
                           std::optional<uint32_t> viewer);
    // One bucket per hour with traffic, sorted by start, with the hour's totals and its top app:
    // the app that moved the most bytes, over owners and over the stored and pending rows. Of apps
    // with equal bytes an identified app wins over traffic without one, and among identified apps
    // the one whose storage key sorts first.
    std::vector<TrafficBucket> timeline(std::optional<Date> since, std::optional<uint32_t> viewer);
    // Flushes, then derives the insights of the last insightWindow seconds from the database;
    // empty without a database and on any failure.
    std::vector<Insight> insights(Date now, std::optional<uint32_t> viewer);

    // The held blocklist hits numbered above `after` that the viewer may see, oldest first.
    std::vector<ListBlock> listBlocks(int64_t after, std::optional<uint32_t> viewer) const {
        return listBlocks_.after(after, viewer);
    }

  private:
    friend class test::TrafficAggregatorPeer;
    using AppHandle = AppInterner::Handle;
    // A host text shared by the pending record, the changed pair and the open flow that name it,
    // so that only a new key copies it, once.
    using HostHandle = std::shared_ptr<const std::string>;

    // Keys name their app by its shared copy, so equal apps compare and hash by address; a view
    // looks a key up without copying its host.
    struct KeyView {
        const AppIdentity* app;
        uint32_t owner;
        int64_t hour;
        std::string_view host;

        KeyView view() const { return *this; }
        friend bool operator==(const KeyView&, const KeyView&) = default;
    };
    // A pending record's key: one owner's traffic of one app to one host in one hour.
    struct Key {
        AppHandle app;
        HostHandle host;
        uint32_t owner;
        int64_t hour;

        KeyView view() const { return {app.get(), owner, hour, *host}; }
    };
    struct PairView {
        const AppIdentity* app;
        uint32_t owner;
        std::string_view host;

        PairView view() const { return *this; }
        friend bool operator==(const PairView&, const PairView&) = default;
    };
    // A key of the change feed: one owner's traffic of one app to one host, across hours.
    struct Pair {
        AppHandle app;
        HostHandle host;
        uint32_t owner;

        PairView view() const { return {app.get(), owner, *host}; }
    };
    struct ViewHash {
        using is_transparent = void;
        template <class T>
        size_t operator()(const T& value) const {
            return of(value.view());
        }
        static size_t of(const KeyView& key);
        static size_t of(const PairView& pair);
    };
    struct ViewEqual {
        using is_transparent = void;
        template <class A, class B>
        bool operator()(const A& a, const B& b) const {
            return a.view() == b.view();
        }
    };
    struct FlowHash {
        size_t operator()(const UUID& flow) const;
    };

    // The counters of a pending record; its app and host are those of its key.
    struct Tally {
        uint64_t bytesIn = 0;
        uint64_t bytesOut = 0;
        uint64_t flows = 0;
        uint64_t blockedFlows = 0;
        Date firstSeen = 0;
        Date lastSeen = 0;
        bool hostIsAddress = false;
        std::optional<BlockCause> lastBlockCause;
    };
    // An allowed flow whose byte reports are expected, with the highest counts reported so far.
    struct OpenFlow {
        AppHandle app;
        HostHandle host;
        uint32_t owner = 0;
        bool hostIsAddress = false;
        uint64_t inbound = 0;
        uint64_t outbound = 0;
    };
    // A first sighting of an app in a version, waiting to be written.
    struct PendingNote {
        AppHandle app;
        std::optional<std::string> version;
        Date date = 0;
    };

    using PendingTable = absl::flat_hash_map<Key, Tally, ViewHash, ViewEqual>;
    using ChangedTable = absl::flat_hash_map<Pair, uint64_t, ViewHash, ViewEqual>;
    using OpenTable = absl::flat_hash_map<UUID, OpenFlow, FlowHash>;
    // Identity keys are kept as their keyed 64-bit hash: 50000 of them fit in half a megabyte,
    // and two keys sharing a hash (odds about 1 in 10^10 at the limit) only skip one note.
    using NotedSet = absl::flat_hash_set<uint64_t>;

    void applyDecided(FlowEvent::Decided& event);
    void applyBytes(const FlowEvent::Bytes& event);
    // The pending entry for the key, or, for a key that is new once maxPending keys are pending,
    // the entry of its overflow key, to which the key and the flag are then changed (`overflowed`);
    // the end when that entry is missing too.
    PendingTable::iterator findRecord(KeyView& key, bool& hostIsAddress, bool& overflowed);
    PendingTable::iterator insertRecord(const KeyView& key, AppHandle app, HostHandle host, bool hostIsAddress, Date at);
    // Advances the sequence and marks the key's pair changed; past maxChangedPairs a new epoch.
    void publish(const Key& key);
    void noteIdentity(const AppHandle& app, const std::optional<std::string>& version, Date at);
    void startNewEpoch();

    // The merged records from the first hour on, of the given pairs only (their owners ignored)
    // or, for none, of every pair.
    std::vector<TrafficRecord> queryRecords(int64_t fromHour, const std::vector<PairView>* pairs,
                                            std::optional<uint32_t> viewer);

    bool writePending();
    bool writeNotes();
    bool pruneIfDue(Date now);
    bool eraseStoredHistory();
    // Drops pending records of hours the retention has passed: they can only pile up while
    // nothing is written, and the next prune would delete them anyway. Like a prune, a drop
    // starts a new epoch: clients may hold totals that included them.
    void dropPendingBeforeRetention(Date now);
    int64_t storedRetentionDays();

    // The record a pending entry stands for: for writing, and for queries that merge the
    // pending records with the stored ones.
    static TrafficRecord record(const Key& key, const Tally& tally);
    // The database that queries may read: none in memory-only mode, and none while a failed
    // reset's deletes are still owed, so that the forgotten history never shows again.
    TrafficStore* readableStore() const { return resetOwed_ ? nullptr : store_.get(); }

    // Opens the database at the path; false, with the cause in openError_, when it does not open.
    bool openStore();

    const size_t maxPending_;
    const size_t maxOpenFlows_;
    const std::optional<std::string> databasePath_;
    std::string openError_;
    std::unique_ptr<TrafficStore> store_;  // none while the database has not opened

    AppInterner apps_;
    const HostHandle overflowHost_;
    PendingTable pending_;
    OpenTable open_;
    Date lastPrune_;
    NotedSet noted_;
    std::vector<PendingNote> pendingNotes_;
    uint64_t epoch_;
    uint64_t sequence_ = 0;
    ChangedTable changed_;
    ListBlockLog listBlocks_;
    bool resetOwed_ = false;  // a reset's deletes failed and are redone by the next flush
    bool pruneOwed_ = false;  // the last prune stopped at its row limit and goes on at the next flush
    // The identity and pruning limits, as fields so that tests can reach them with a few rows.
    size_t notedLimit_ = maxNotedIdentities;
    size_t pendingNotesLimit_ = maxPendingNotes;
    int64_t prunedRowsLimit_ = maxPrunedRows;
};

}  // namespace tovrin
