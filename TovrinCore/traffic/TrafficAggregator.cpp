#include "TovrinCore/traffic/TrafficAggregator.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>

#include "TovrinCore/traffic/TrafficCounts.h"
#include "TovrinCore/traffic/TrafficHour.h"
#include "TovrinCore/traffic/TrafficOwner.h"
#include "TovrinCore/values/RandomBytes.h"
#include "TovrinCore/values/Saturating.h"
#include "TovrinCore/values/SipHasher.h"

namespace tovrin {

namespace {

// Before every real date, so that the first flush of a process prunes.
constexpr Date neverPruned = -std::numeric_limits<double>::infinity();
constexpr int64_t secondsPerDay = 86400;

// A change-feed epoch: uniform in 1 to 2^64 - 1, since clients without a token send 0.
// RandomBytes stops the process when the system's source fails: a restarted filter must not
// repeat an epoch and serve a stale client a wrong increment.
uint64_t drawEpoch() {
    while (true) {
        if (const uint64_t draw = RandomBytes::uint64(); draw != 0) return draw;
    }
}

uint64_t addressOf(const AppIdentity* app) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(app));
}

// The identity key of a sighting: the app and its version, an absent version counting as the
// empty one.
uint64_t identityKey(const AppIdentity& app, const std::optional<std::string>& version) {
    SipHasher hasher;
    hashAppend(hasher, app);
    hashAppend(hasher, version ? std::string_view(*version) : std::string_view());
    return hasher.finish();
}

// First hour kept: `days` before the hour, or none (the smallest hour) when that leaves 64 bits.
int64_t retentionCutoff(int64_t hour, int64_t days) {
    int64_t cutoff = 0;
    if (__builtin_sub_overflow(hour, days * secondsPerDay, &cutoff)) return TrafficHour::noLimit;
    return cutoff;
}

// Whether a date has an hour of its own, rather than standing for "before" or "after everything".
bool isRealHour(int64_t hour) {
    return hour != TrafficHour::noLimit && hour != TrafficHour::afterEverything;
}

// The owners a viewer may see, as the database is asked for them: 0 and the viewer's own owner,
// or every owner without a viewer.
TrafficStore::Owners ownersOf(std::optional<uint32_t> viewer) {
    if (!viewer) return std::nullopt;
    return std::vector<uint32_t>{TrafficOwner::system, TrafficOwner::of(*viewer)};
}

// Folds records into one per app and host: the first of a pair is taken as it is (its address
// flag stays), each further one adds its counters, widens first and last seen, and gives its
// block cause when it has one.
class RecordMerge {
  public:
    void add(TrafficRecord record) {
        const auto [entry, isNew] = index_.try_emplace(TrafficPair{record.app, record.host}, records_.size());
        if (isNew) {
            records_.push_back(std::move(record));
            return;
        }
        TrafficRecord& into = records_[entry->second];
        TrafficCounts::add(into, record);
        into.firstSeen = std::min(into.firstSeen, record.firstSeen);
        into.lastSeen = std::max(into.lastSeen, record.lastSeen);
        if (record.lastBlockCause) into.lastBlockCause = record.lastBlockCause;
    }

    // The records by app storage key, then host, so that an answer never depends on the order of
    // a hash table.
    std::vector<TrafficRecord> sorted() && {
        std::vector<std::pair<std::string, size_t>> order;
        order.reserve(records_.size());
        for (size_t i = 0; i < records_.size(); ++i) order.emplace_back(TrafficPair::appKey(records_[i].app), i);
        std::sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
            if (a.first != b.first) return a.first < b.first;
            return records_[a.second].host < records_[b.second].host;
        });
        std::vector<TrafficRecord> result;
        result.reserve(records_.size());
        for (const auto& [key, i] : order) result.push_back(std::move(records_[i]));
        return result;
    }

  private:
    std::vector<TrafficRecord> records_;
    absl::flat_hash_map<TrafficPair, size_t, KeyedHash> index_;
};

// One app's traffic in one hour, naming the app by a copy that outlives the fold.
struct HourApp {
    int64_t hour;
    const AppIdentity* app;  // null for traffic without an identified app

    friend bool operator==(const HourApp& a, const HourApp& b) {
        return a.hour == b.hour && (a.app == b.app || (a.app && b.app && *a.app == *b.app));
    }
    friend void hashAppend(SipHasher& hasher, const HourApp& key) {
        hasher.addU64(static_cast<uint64_t>(key.hour));
        hasher.add(static_cast<uint8_t>(key.app ? 1 : 0));
        if (key.app) hashAppend(hasher, *key.app);
    }
};

// Whether `a` moved more than `b`, or as much and wins the tie: an identified app before none, and
// among identified apps the smaller storage key.
bool movedMore(uint64_t bytesA, const AppIdentity* a, uint64_t bytesB, const AppIdentity* b) {
    if (bytesA != bytesB) return bytesA > bytesB;
    if (!a || !b) return a != nullptr && b == nullptr;
    return a->storageKey() < b->storageKey();
}

// Empties a table and keeps its storage, so that a table that filled once is not grown again.
template <class Table>
void emptyKeepingStorage(Table& table) {
    absl::erase_if(table, [](const auto&) { return true; });
}

}  // namespace

size_t TrafficAggregator::ViewHash::of(const KeyView& key) {
    SipHasher hasher;
    hasher.addWord(addressOf(key.app));
    hasher.addWord(key.owner);
    hasher.addWord(static_cast<uint64_t>(key.hour));
    // The host is the last field of every key, so the keys need no length mark between fields.
    hasher.add(key.host);
    return static_cast<size_t>(hasher.finish());
}

size_t TrafficAggregator::ViewHash::of(const PairView& pair) {
    SipHasher hasher;
    hasher.addWord(addressOf(pair.app));
    hasher.addWord(pair.owner);
    hasher.add(pair.host);
    return static_cast<size_t>(hasher.finish());
}

size_t TrafficAggregator::FlowHash::operator()(const UUID& flow) const {
    uint64_t low = 0;
    uint64_t high = 0;
    std::memcpy(&low, flow.bytes.data(), 8);
    std::memcpy(&high, flow.bytes.data() + 8, 8);
    SipHasher hasher;
    hasher.addWord(low);
    hasher.addWord(high);
    return static_cast<size_t>(hasher.finish());
}

TrafficAggregator::TrafficAggregator(const std::optional<std::string>& databasePath, size_t maxPending,
                                     size_t maxOpenFlows)
    : maxPending_(maxPending),
      maxOpenFlows_(maxOpenFlows),
      databasePath_(databasePath),
      overflowHost_(std::make_shared<const std::string>(overflowHost)),
      lastPrune_(neverPruned),
      epoch_(drawEpoch()) {
    if (!databasePath_) {
        openError_ = "no state folder to keep it in";
        return;
    }
    openStore();
}

bool TrafficAggregator::openStore() {
    try {
        store_ = std::make_unique<TrafficStore>(*databasePath_);
    } catch (const TrafficStore::StoreError& error) {
        // The runtime logs that the history is kept in memory for now, and why.
        openError_ = *databasePath_ + ": " + error.what();
        return false;
    }
    openError_.clear();
    return true;
}

TrafficAggregator::~TrafficAggregator() = default;

void TrafficAggregator::apply(FlowEvent event) {
    if (auto* decided = std::get_if<FlowEvent::Decided>(&event.value))
        applyDecided(*decided);
    else
        applyBytes(std::get<FlowEvent::Bytes>(event.value));
}

void TrafficAggregator::applyDecided(FlowEvent::Decided& event) {
    if (event.blockedByList) listBlocks_.note(event.owner, event.app, event.host, *event.blockedByList, event.at);

    const AppHandle& app = apps_.intern(event.app);
    // Notes are only ever written to the database; without one they would only pile up. Those
    // taken while it does not open yet wait for it, within their limit.
    if (app && databasePath_) noteIdentity(app, event.version, event.at);

    KeyView key{app.get(), event.owner, TrafficHour::of(event.at), event.host};
    bool hostIsAddress = event.hostIsAddress;
    bool overflowed = false;
    auto entry = findRecord(key, hostIsAddress, overflowed);
    HostHandle host;  // the event's host, once shared
    if (!overflowed) {
        if (entry == pending_.end()) {
            host = std::make_shared<const std::string>(std::move(event.host));
            key.host = *host;
            entry = insertRecord(key, app, host, hostIsAddress, event.at);
        } else {
            host = entry->first.host;
        }
    } else if (entry == pending_.end()) {
        entry = insertRecord(key, app, overflowHost_, hostIsAddress, event.at);
    }
    Tally& tally = entry->second;
    tally.flows = Saturating::add(tally.flows, 1);
    if (event.blocked) {
        tally.blockedFlows = Saturating::add(tally.blockedFlows, 1);
        if (event.cause) tally.lastBlockCause = event.cause;
    }
    if (event.at < tally.firstSeen) tally.firstSeen = event.at;
    if (event.at > tally.lastSeen) tally.lastSeen = event.at;
    publish(entry->first);

    // Blocked flows carry no bytes worth counting.
    if (event.blocked) return;
    if (open_.size() >= maxOpenFlows_) emptyKeepingStorage(open_);
    // An open flow keeps its own host even when its record went to the overflow host.
    if (!host) host = std::make_shared<const std::string>(std::move(event.host));
    open_.insert_or_assign(event.flow, OpenFlow{app, std::move(host), event.owner, event.hostIsAddress, 0, 0});
}

void TrafficAggregator::applyBytes(const FlowEvent::Bytes& event) {
    const auto found = open_.find(event.flow);
    if (found == open_.end()) return;
    OpenFlow& flow = found->second;
    // Counters are cumulative; one that goes backwards adds nothing.
    const uint64_t inbound = event.inbound > flow.inbound ? event.inbound - flow.inbound : 0;
    const uint64_t outbound = event.outbound > flow.outbound ? event.outbound - flow.outbound : 0;
    flow.inbound = std::max(flow.inbound, event.inbound);
    flow.outbound = std::max(flow.outbound, event.outbound);

    if (inbound != 0 || outbound != 0) {
        // Bytes count in the hour they were reported in, not the hour of the verdict.
        KeyView key{flow.app.get(), flow.owner, TrafficHour::of(event.at), *flow.host};
        bool hostIsAddress = flow.hostIsAddress;
        bool overflowed = false;
        auto entry = findRecord(key, hostIsAddress, overflowed);
        if (entry == pending_.end())
            entry = insertRecord(key, flow.app, overflowed ? overflowHost_ : flow.host, hostIsAddress, event.at);
        Tally& tally = entry->second;
        tally.bytesIn = Saturating::add(tally.bytesIn, inbound);
        tally.bytesOut = Saturating::add(tally.bytesOut, outbound);
        if (event.at < tally.firstSeen) tally.firstSeen = event.at;
        if (event.at > tally.lastSeen) tally.lastSeen = event.at;
        publish(entry->first);
    }
    if (event.closed) open_.erase(found);
}

TrafficAggregator::PendingTable::iterator TrafficAggregator::findRecord(KeyView& key, bool& hostIsAddress,
                                                                       bool& overflowed) {
    auto found = pending_.find(key);
    if (found != pending_.end() || pending_.size() < maxPending_) return found;
    overflowed = true;
    // One record per owner, app and hour collects what no longer fits, added even past the limit:
    // the traffic is still counted, only no longer by host.
    key.host = overflowHost;
    hostIsAddress = false;
    return pending_.find(key);
}

TrafficAggregator::PendingTable::iterator TrafficAggregator::insertRecord(const KeyView& key, AppHandle app,
                                                                          HostHandle host, bool hostIsAddress,
                                                                          Date at) {
    Tally tally;
    tally.firstSeen = at;
    tally.lastSeen = at;
    tally.hostIsAddress = hostIsAddress;
    return pending_.emplace(Key{std::move(app), std::move(host), key.owner, key.hour}, tally).first;
}

void TrafficAggregator::publish(const Key& key) {
    ++sequence_;
    if (const auto found = changed_.find(PairView{key.app.get(), key.owner, *key.host}); found != changed_.end()) {
        found->second = sequence_;
        return;
    }
    changed_.emplace(Pair{key.app, key.host, key.owner}, sequence_);
    if (changed_.size() > maxChangedPairs) startNewEpoch();
}

void TrafficAggregator::noteIdentity(const AppHandle& app, const std::optional<std::string>& version, Date at) {
    const uint64_t key = identityKey(*app, version);
    if (!noted_.insert(key).second) return;
    if (noted_.size() > notedLimit_) emptyKeepingStorage(noted_);
    if (pendingNotes_.size() >= pendingNotesLimit_) {
        // No room while the database refuses the notes: the sighting is dropped, and left
        // unnoted so that a later flow of the app notes it again once there is room.
        noted_.erase(key);
        return;
    }
    pendingNotes_.push_back(PendingNote{app, version, at});
}

void TrafficAggregator::startNewEpoch() {
    emptyKeepingStorage(changed_);
    epoch_ = drawEpoch();
}

bool TrafficAggregator::flush(Date now) {
    apps_.sweep();
    if (!databasePath_) {
        dropPendingBeforeRetention(now);
        return true;
    }
    // A database that did not open (a full disk at start) is tried again, as a failed write is:
    // once it opens, what was kept meanwhile is written to it.
    if (!store_ && !openStore()) {
        dropPendingBeforeRetention(now);
        return false;
    }
    // Nothing is written over a history that a failed reset still owes the deletion of.
    if (resetOwed_ && !eraseStoredHistory()) {
        dropPendingBeforeRetention(now);
        return false;
    }
    if (!pending_.empty()) {
        if (!writePending()) {
            dropPendingBeforeRetention(now);
            return false;
        }
        pending_.clear();
    }
    if (!writeNotes()) return false;
    return pruneIfDue(now);
}

bool TrafficAggregator::writePending() {
    std::vector<TrafficStore::Row> rows;
    rows.reserve(pending_.size());
    for (const auto& [key, tally] : pending_) {
        // Dated before every hour (a clock that read nothing sensible): the next prune would
        // delete it, and a date that is not a number cannot even be stored.
        if (key.hour == TrafficHour::noLimit) continue;
        rows.push_back(TrafficStore::Row{key.owner, key.hour, record(key, tally)});
    }
    try {
        SQLiteTransaction transaction = store_->transaction();
        store_->insert(rows);
        transaction.commit();
        return true;
    } catch (const TrafficStore::StoreError&) {
        // Rolled back: the records stay pending and are written whole by a later flush.
        return false;
    }
}

bool TrafficAggregator::writeNotes() {
    if (pendingNotes_.empty()) return true;
    std::vector<TrafficStore::IdentityNote> notes;
    notes.reserve(pendingNotes_.size());
    for (const PendingNote& note : pendingNotes_) notes.push_back({*note.app, note.version, note.date});
    try {
        store_->noteIdentities(notes);
    } catch (const TrafficStore::StoreError&) {
        // Notes written before the failure are ignored when written again.
        return false;
    }
    pendingNotes_.clear();
    return true;
}

bool TrafficAggregator::pruneIfDue(Date now) {
    if (!pruneOwed_ && !(now - lastPrune_ >= pruneInterval)) return true;
    const int64_t hour = TrafficHour::of(now);
    // A clock reading with no hour says nothing about what is old; nothing is deleted by it.
    if (!isRealHour(hour)) return true;
    lastPrune_ = now;
    const int64_t cutoff = retentionCutoff(hour, storedRetentionDays());
    try {
        SQLiteTransaction transaction = store_->transaction();
        // Events wait while a flush runs: a retention cut from a year to a day is deleted over
        // several flushes rather than in one that would outlast the event stream.
        pruneOwed_ = store_->prune(cutoff, prunedRowsLimit_) < cutoff;
        transaction.commit();
    } catch (const TrafficStore::StoreError&) {
        return false;
    }
    // Rows a client holds may be gone; every client reloads.
    startNewEpoch();
    return true;
}

void TrafficAggregator::dropPendingBeforeRetention(Date now) {
    const int64_t hour = TrafficHour::of(now);
    if (!isRealHour(hour)) return;
    const int64_t cutoff = retentionCutoff(hour, retentionDays());
    if (absl::erase_if(pending_, [cutoff](const auto& entry) { return entry.first.hour < cutoff; }) > 0)
        startNewEpoch();
}

bool TrafficAggregator::reset() {
    pending_ = PendingTable();
    open_ = OpenTable();
    pendingNotes_ = std::vector<PendingNote>();
    noted_ = NotedSet();
    bool erased = true;
    if (databasePath_) {
        // Owed also to a database that has not opened yet: the history it holds must not come back
        // once it does.
        resetOwed_ = true;
        erased = store_ && eraseStoredHistory();
    }
    startNewEpoch();
    apps_.sweep();
    return erased;
}

bool TrafficAggregator::eraseStoredHistory() {
    try {
        store_->eraseHistory();
    } catch (const TrafficStore::StoreError&) {
        return false;
    }
    resetOwed_ = false;
    return true;
}

int64_t TrafficAggregator::storedRetentionDays() {
    // Another writer may have left anything: 0 or less would delete the whole history, and a
    // huge value would take the cutoff out of range.
    return std::clamp(store_->retentionDays(), minRetentionDays, maxRetentionDays);
}

int64_t TrafficAggregator::retentionDays() {
    return store_ ? storedRetentionDays() : TrafficStore::defaultRetentionDays;
}

void TrafficAggregator::setRetentionDays(int64_t days) {
    if (store_) {
        try {
            store_->setRetentionDays(std::clamp(days, minRetentionDays, maxRetentionDays));
        } catch (const TrafficStore::StoreError&) {
            // The next prune uses whatever it reads back.
        }
    }
    lastPrune_ = neverPruned;
}

std::vector<TrafficRecord> TrafficAggregator::records(std::optional<Date> since, std::optional<uint32_t> viewer) {
    return queryRecords(TrafficHour::firstOf(since), nullptr, viewer);
}

TrafficChanges TrafficAggregator::changes(std::optional<Date> since, const std::optional<TrafficChanges::Token>& after,
                                          std::optional<uint32_t> viewer) {
    const int64_t fromHour = TrafficHour::firstOf(since);
    TrafficChanges answer{.token = {.epoch = epoch_, .sequence = sequence_, .fromHour = fromHour},
                          .isFull = true,
                          .records = {}};
    // An epoch is never 0, so a client without a token always lands here with a full answer.
    if (after && after->epoch == epoch_ && after->fromHour == fromHour && after->sequence <= sequence_) {
        // The pairs changed since, once each whatever their owners.
        absl::flat_hash_set<PairView, ViewHash, ViewEqual> seen;
        std::vector<PairView> pairs;
        for (const auto& [pair, changedAt] : changed_) {
            if (changedAt <= after->sequence || !TrafficOwner::isVisible(pair.owner, viewer)) continue;
            const PairView view{pair.app.get(), TrafficOwner::system, *pair.host};
            if (!seen.insert(view).second) continue;
            pairs.push_back(view);
            if (pairs.size() > maxIncrementalPairs) break;
        }
        if (pairs.size() <= maxIncrementalPairs) {
            answer.isFull = false;
            if (!pairs.empty()) answer.records = queryRecords(fromHour, &pairs, viewer);
            return answer;
        }
    }
    answer.records = queryRecords(fromHour, nullptr, viewer);
    return answer;
}

std::vector<TrafficRecord> TrafficAggregator::queryRecords(int64_t fromHour, const std::vector<PairView>* pairs,
                                                           std::optional<uint32_t> viewer) {
    RecordMerge merge;
    if (TrafficStore* store = readableStore()) {
        std::vector<TrafficRecord> stored;
        try {
            if (pairs) {
                std::vector<TrafficStore::Pair> storePairs;
                storePairs.reserve(pairs->size());
                for (const PairView& pair : *pairs)
                    storePairs.push_back({pair.app ? std::optional(*pair.app) : std::nullopt, std::string(pair.host)});
                stored = store->records(fromHour, storePairs, ownersOf(viewer));
            } else {
                stored = store->records(fromHour, std::nullopt, ownersOf(viewer));
            }
        } catch (const TrafficStore::StoreError&) {
            stored.clear();  // the pending records are answered all the same
        }
        for (TrafficRecord& record : stored) merge.add(std::move(record));
    }

    absl::flat_hash_set<PairView, ViewHash, ViewEqual> wanted;
    if (pairs) wanted.insert(pairs->begin(), pairs->end());
    std::vector<PendingTable::const_pointer> visible;
    for (const auto& entry : pending_) {
        const Key& key = entry.first;
        if (key.hour < fromHour || !TrafficOwner::isVisible(key.owner, viewer)) continue;
        if (pairs && !wanted.contains(PairView{key.app.get(), TrafficOwner::system, *key.host})) continue;
        visible.push_back(&entry);
    }
    // Oldest first, so that the latest record with a block cause gives it, as the database orders
    // the rows once they are written: by hour, then by last sighting, then by owner. A sighting
    // that is not a number (a clock that read nothing) counts as the earliest, so that the order
    // stays strict.
    auto sighting = [](Date date) { return std::isnan(date) ? -std::numeric_limits<double>::infinity() : date; };
    std::sort(visible.begin(), visible.end(), [&](const auto* a, const auto* b) {
        return std::tuple(a->first.hour, sighting(a->second.lastSeen), a->first.owner) <
               std::tuple(b->first.hour, sighting(b->second.lastSeen), b->first.owner);
    });
    for (const auto* entry : visible) merge.add(record(entry->first, entry->second));
    return std::move(merge).sorted();
}

std::vector<TrafficBucket> TrafficAggregator::timeline(std::optional<Date> since, std::optional<uint32_t> viewer) {
    const int64_t fromHour = TrafficHour::firstOf(since);
    std::vector<TrafficStore::HourlyRow> stored;
    if (TrafficStore* store = readableStore()) {
        try {
            stored = store->hourly(fromHour, ownersOf(viewer));
        } catch (const TrafficStore::StoreError&) {
            stored.clear();  // the pending hours are answered all the same
        }
    }

    absl::flat_hash_map<int64_t, TrafficBucket> buckets;
    absl::flat_hash_map<HourApp, uint64_t, KeyedHash> appBytes;
    appBytes.reserve(stored.size() + pending_.size());
    auto add = [&](int64_t hour, const AppIdentity* app, const auto& counts) {
        auto [entry, isNew] = buckets.try_emplace(hour);
        if (isNew) entry->second.start = ReferenceDate::fromUnix(static_cast<double>(hour));
        TrafficCounts::add(entry->second, counts);
        uint64_t& bytes = appBytes[HourApp{hour, app}];
        bytes = Saturating::add(bytes, Saturating::add(counts.bytesIn, counts.bytesOut));
    };
    for (const TrafficStore::HourlyRow& row : stored) add(row.hour, row.app ? &*row.app : nullptr, row);
    for (const auto& [key, tally] : pending_) {
        if (key.hour < fromHour || !TrafficOwner::isVisible(key.owner, viewer)) continue;
        add(key.hour, key.app.get(), tally);
    }

    for (const auto& [hourApp, bytes] : appBytes) {
        TrafficBucket& bucket = buckets.at(hourApp.hour);
        // An hour's best starts as no top app with 0 bytes; only bytes make a top app.
        const AppIdentity* best = bucket.topApp ? &*bucket.topApp : nullptr;
        if (bytes == 0 || !movedMore(bytes, hourApp.app, bucket.topAppBytes, best)) continue;
        bucket.topApp = hourApp.app ? std::optional(*hourApp.app) : std::nullopt;
        bucket.topAppBytes = bytes;
    }

    std::vector<TrafficBucket> timeline;
    timeline.reserve(buckets.size());
    for (auto& [hour, bucket] : buckets) timeline.push_back(std::move(bucket));
    std::sort(timeline.begin(), timeline.end(),
              [](const TrafficBucket& a, const TrafficBucket& b) { return a.start < b.start; });
    return timeline;
}

std::vector<Insight> TrafficAggregator::insights(Date now, std::optional<uint32_t> viewer) {
    // Pending traffic and identity notes count too.
    flush(now);
    TrafficStore* store = readableStore();
    if (!store) return {};
    try {
        return store->insights(now, ownersOf(viewer), insightWindow);
    } catch (const TrafficStore::StoreError&) {
        return {};
    }
}

TrafficRecord TrafficAggregator::record(const Key& key, const Tally& tally) {
    TrafficRecord record(key.app ? std::optional<AppIdentity>(*key.app) : std::nullopt, *key.host,
                         tally.hostIsAddress, tally.firstSeen);
    record.lastSeen = tally.lastSeen;
    record.bytesIn = tally.bytesIn;
    record.bytesOut = tally.bytesOut;
    record.flows = tally.flows;
    record.blockedFlows = tally.blockedFlows;
    record.lastBlockCause = tally.lastBlockCause;
    return record;
}

}  // namespace tovrin
