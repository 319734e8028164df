// The traffic aggregator at the filter's limits. Measured: apply on a pending table of 20,000 keys
// (a realistic mix of verdicts and byte reports to keys that are already pending, with the heap
// allocations per event counted), the 10-second flush of 700 records into a month-old database of
// about 500,000 rows (the first flush of an hour, which inserts them and runs the hourly prune of
// the default 30-day retention, and a later one, which updates them, each in turns with the same
// statements issued straight through SQLite), the heap the aggregator holds with every one of its
// tables at its limit, and the queries of a client over that month: an incremental change feed of
// 300 pairs, the full records of 30 days, the timeline of all of it and the insights (which flush
// first).
#include <malloc.h>
#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "TovrinCore/traffic/TrafficAggregator.h"
#include "TovrinCore/traffic/TrafficStore.h"
#include "bench/PerCallTimes.h"
#include "tests/support/ExternalTools.h"
#include "tests/traffic/TrafficAggregatorPeer.h"

namespace {

// Live heap bytes and allocations of this process through operator new. SQLite allocates with
// malloc and is not counted here; its own figure is reported beside.
std::atomic<int64_t> liveBytes{0};
std::atomic<uint64_t> allocations{0};

}  // namespace

// The replaced operators pair malloc with free themselves; the compiler cannot see that pairing.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    void* pointer = std::malloc(size == 0 ? 1 : size);
    if (!pointer) throw std::bad_alloc();
    allocations.fetch_add(1, std::memory_order_relaxed);
    liveBytes.fetch_add(static_cast<int64_t>(malloc_usable_size(pointer)), std::memory_order_relaxed);
    return pointer;
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void operator delete(void* pointer) noexcept {
    if (!pointer) return;
    liveBytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(pointer)), std::memory_order_relaxed);
    std::free(pointer);
}
void operator delete[](void* pointer) noexcept {
    operator delete(pointer);
}
void operator delete(void* pointer, std::size_t) noexcept {
    operator delete(pointer);
}
void operator delete[](void* pointer, std::size_t) noexcept {
    operator delete(pointer);
}
#pragma GCC diagnostic pop

namespace {

using tovrin::AppIdentity;
using tovrin::FlowEvent;
using tovrin::ReferenceDate;
using tovrin::TrafficAggregator;
using tovrin::TrafficStore;
using tovrin::test::TemporaryDirectory;
using tovrin::UUID;
using Peer = tovrin::test::TrafficAggregatorPeer;

constexpr int64_t firstHour = 1718841600;  // 2024-06-20 00:00 UTC
constexpr int64_t hoursStored = 30 * 24;
constexpr int64_t currentHour = firstHour + hoursStored * 3600;  // the hour after the stored month
constexpr size_t pendingKeys = 20000;
constexpr size_t appCount = 60;
constexpr int64_t rowsPerHour = 700;

// Names shaped like real ones: 60 apps, hosts of about 30 characters.
struct Names {
    std::vector<AppIdentity> apps;
    std::vector<std::string> hosts;

    Names() {
        for (size_t i = 0; i < appCount; ++i)
            apps.emplace_back(i % 3 == 0 ? AppIdentity::Signer::apple() : AppIdentity::Signer::team("ABCDE12345"),
                              "com.example.application" + std::to_string(i));
        for (size_t i = 0; i < pendingKeys; ++i)
            hosts.push_back("host" + std::to_string(i) + ".service" + std::to_string(i % 97) + ".example.com");
    }
    const AppIdentity& appOf(size_t key) const { return apps[key % appCount]; }
    uint32_t ownerOf(size_t key) const { return key % 4 == 0 ? 0 : 501; }
};

const Names& names() {
    static const Names instance;
    return instance;
}

UUID flowID(uint64_t number) {
    UUID id;
    for (int i = 0; i < 8; ++i) id.bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(number >> (8 * i));
    id.bytes[15] = 0x42;
    return id;
}

FlowEvent decided(uint64_t flow, const AppIdentity& app, uint32_t owner, std::string host, double unixAt, bool blocked,
                  std::optional<std::string> version = "14.2", std::optional<std::string> list = std::nullopt) {
    return FlowEvent::decided({.flow = flowID(flow),
                               .app = app,
                               .host = std::move(host),
                               .hostIsAddress = false,
                               .blocked = blocked,
                               .at = ReferenceDate::fromUnix(unixAt),
                               .version = std::move(version),
                               .blockedByList = std::move(list),
                               .cause = blocked ? std::optional(tovrin::BlockCause::blocklist) : std::nullopt,
                               .owner = owner});
}

// A verdict on one of the 20,000 pending keys.
FlowEvent verdict(uint64_t flow, size_t key, double unixAt, bool blocked,
                  std::optional<std::string> version = "14.2") {
    const Names& n = names();
    return decided(flow, n.appOf(key), n.ownerOf(key), n.hosts[key], unixAt, blocked, std::move(version));
}

FlowEvent report(uint64_t flow, uint64_t inbound, uint64_t outbound, double unixAt, bool closed) {
    return FlowEvent::bytes({.flow = flowID(flow),
                             .inbound = inbound,
                             .outbound = outbound,
                             .closed = closed,
                             .at = ReferenceDate::fromUnix(unixAt)});
}

// Every one of the 20,000 keys pending, once each.
void fillPending(TrafficAggregator& aggregator, double unixAt) {
    for (size_t key = 0; key < pendingKeys; ++key) aggregator.apply(verdict(key + 1, key, unixAt, true));
}

// The flow path's load on pending keys, drawn from the first `keys` of them: per flow a verdict
// (one in ten a block) and, for an allowed flow, two byte reports, the second closing it. Events
// are made untimed in batches; the timed part only applies them.
void applyFlows(benchmark::State& state, TrafficAggregator& aggregator, size_t keys, uint64_t nextFlow, double at) {
    std::mt19937_64 random(5);
    uint64_t events = 0;
    uint64_t allocated = 0;
    std::vector<FlowEvent> batch;
    for (auto _ : state) {
        state.PauseTiming();
        batch.clear();
        for (int f = 0; f < 4000; ++f) {
            const uint64_t flow = nextFlow++;
            const size_t key = random() % keys;
            const bool blocked = random() % 10 == 0;
            batch.push_back(verdict(flow, key, at, blocked));
            if (blocked) continue;
            batch.push_back(report(flow, 1200, 300, at + 1, false));
            batch.push_back(report(flow, 5400, 900, at + 2, true));
        }
        const uint64_t before = allocations.load(std::memory_order_relaxed);
        state.ResumeTiming();
        for (FlowEvent& event : batch) aggregator.apply(std::move(event));
        state.PauseTiming();
        allocated += allocations.load(std::memory_order_relaxed) - before;
        events += batch.size();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(events));
    state.counters["pendingKeys"] = static_cast<double>(Peer::sizes(aggregator).pending);
    state.counters["allocationsPerEvent"] = static_cast<double>(allocated) / static_cast<double>(events);
}

// Traffic spread over all 20,000 pending keys: most app and host pairs are new to the change
// feed's epoch, and such a pair copies its host once (at most 5,000 times an epoch).
void applyToPendingKeys(benchmark::State& state) {
    TemporaryDirectory directory;
    TrafficAggregator aggregator(directory.file("traffic.sqlite"), pendingKeys, pendingKeys);
    const double at = static_cast<double>(currentHour) + 60;
    fillPending(aggregator, at);
    applyFlows(state, aggregator, pendingKeys, 1000000, at);
}
BENCHMARK(applyToPendingKeys)->Unit(benchmark::kMillisecond);

// The common case: repeated traffic of 4,000 app and host pairs that changed in this epoch
// already, so that neither the pending key nor the changed pair is new; nothing allocates.
void applyToPendingKeysAndChangedPairs(benchmark::State& state) {
    TemporaryDirectory directory;
    TrafficAggregator aggregator(directory.file("traffic.sqlite"), pendingKeys, pendingKeys);
    const double at = static_cast<double>(currentHour) + 60;
    fillPending(aggregator, at);
    constexpr size_t hotKeys = 4000;
    for (size_t key = 0; key < hotKeys; ++key) aggregator.apply(verdict(500000 + key, key, at, true));
    applyFlows(state, aggregator, hotKeys, 1000000, at);
}
BENCHMARK(applyToPendingKeysAndChangedPairs)->Unit(benchmark::kMillisecond);

// The key of the i-th record of a periodic flush: 700 keys spread over the 20,000.
size_t flushKey(size_t i) { return i * 17 % pendingKeys; }

std::string copyOfTheMonth(const TemporaryDirectory& directory);

// One month of 700 rows an hour, written through the store the way flushes wrote it.
std::string buildMonth(const TemporaryDirectory& directory) {
    const std::string path = directory.file("month.sqlite");
    TrafficStore store(path);
    std::mt19937_64 random(6);
    const Names& n = names();
    for (int64_t h = 0; h < hoursStored; ++h) {
        const int64_t hour = firstHour + h * 3600;
        std::vector<TrafficStore::Row> rows;
        const size_t first = static_cast<size_t>(h * 37) % pendingKeys;
        for (int64_t i = 0; i < rowsPerHour; ++i) {
            const size_t key = (first + static_cast<size_t>(i)) % pendingKeys;
            tovrin::TrafficRecord record(n.appOf(key), n.hosts[key], false,
                                         ReferenceDate::fromUnix(static_cast<double>(hour + 60)));
            record.lastSeen = record.firstSeen + static_cast<double>(random() % 3000);
            record.bytesIn = random() % 5000000;
            record.bytesOut = random() % 200000;
            record.flows = 1 + random() % 20;
            rows.push_back({n.ownerOf(key), hour, std::move(record)});
        }
        auto transaction = store.transaction();
        store.insert(rows);
        transaction.commit();
    }
    store.execute("PRAGMA wal_checkpoint(TRUNCATE)");
    return path;
}

// The 700 records of a periodic flush pending, of keys spread over the 20,000, at `at`.
void applyFlushLoad(TrafficAggregator& aggregator, uint64_t& flow, double at) {
    for (size_t key = 0; key < static_cast<size_t>(rowsPerHour); ++key) {
        aggregator.apply(verdict(flow, flushKey(key), at, false));
        aggregator.apply(report(flow, 4000, 500, at + 1, true));
        ++flow;
    }
}

void countRows(benchmark::State& state, const std::string& path) {
    sqlite3* counter = nullptr;
    sqlite3_open(path.c_str(), &counter);
    sqlite3_stmt* count = nullptr;
    sqlite3_prepare_v2(counter, "SELECT count(*) FROM traffic", -1, &count, nullptr);
    if (sqlite3_step(count) == SQLITE_ROW) state.counters["databaseRows"] = static_cast<double>(sqlite3_column_int64(count, 0));
    sqlite3_finalize(count);
    sqlite3_close(counter);
}

// The floor of the aggregator's flush: the statements the store issues, issued the same way straight
// through SQLite's C interface into a copy of the month, with the store's settings (WAL,
// synchronous NORMAL, a checkpoint every 8,192 pages). The same 700 rows go in the order of the
// table's key (app, host, owner, hour), their hourly totals in the order of theirs (hour, owner,
// app), each statement prepared once per flush, in one transaction. The first flush of an hour
// then reads the retention and prunes in a second transaction: the bound of a limited prune, then
// the deletes of both tables.
class DirectWrites {
  public:
    explicit DirectWrites(const std::string& path) {
        sqlite3_open(path.c_str(), &database_);
        run("PRAGMA journal_mode = WAL");
        run("PRAGMA synchronous = NORMAL");
        run("PRAGMA wal_autocheckpoint = 8192");
    }
    ~DirectWrites() { sqlite3_close(database_); }
    DirectWrites(const DirectWrites&) = delete;
    DirectWrites& operator=(const DirectWrites&) = delete;

    struct Row {
        std::string app;
        std::string host;
        uint32_t owner;
    };

    // Gives whether every statement succeeded.
    bool write(const std::vector<Row>& rows, int64_t hour, double firstSeen) {
        bool ok = run("BEGIN IMMEDIATE");
        sqlite3_stmt* traffic = prepare(
            "INSERT INTO traffic (app, host, hour, is_address, bytes_in, bytes_out, flows, blocked, first_seen, "
            "last_seen, block_cause, owner)\nVALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\n"
            "ON CONFLICT (app, host, owner, hour) DO UPDATE SET\n"
            "    bytes_in = bytes_in + excluded.bytes_in, bytes_out = bytes_out + excluded.bytes_out,\n"
            "    flows = flows + excluded.flows, blocked = blocked + excluded.blocked,\n"
            "    first_seen = min(first_seen, excluded.first_seen), last_seen = max(last_seen, excluded.last_seen),\n"
            "    block_cause = CASE WHEN excluded.block_cause != 0 THEN excluded.block_cause ELSE block_cause END");
        std::map<std::pair<uint32_t, std::string>, int64_t> flowsPerApp;
        for (const Row& row : rows) {
            sqlite3_reset(traffic);
            sqlite3_bind_text(traffic, 1, row.app.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(traffic, 2, row.host.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(traffic, 3, hour);
            sqlite3_bind_int64(traffic, 4, 0);
            sqlite3_bind_int64(traffic, 5, 4000);
            sqlite3_bind_int64(traffic, 6, 500);
            sqlite3_bind_int64(traffic, 7, 1);
            sqlite3_bind_int64(traffic, 8, 0);
            sqlite3_bind_double(traffic, 9, firstSeen);
            sqlite3_bind_double(traffic, 10, firstSeen + 1);
            sqlite3_bind_int64(traffic, 11, 0);
            sqlite3_bind_int64(traffic, 12, row.owner);
            ok = sqlite3_step(traffic) == SQLITE_DONE && ok;
            ++flowsPerApp[{row.owner, row.app}];
        }
        sqlite3_finalize(traffic);
        sqlite3_stmt* hourly = prepare(
            "INSERT INTO traffic_hourly (hour, app, bytes_in, bytes_out, flows, blocked, owner) VALUES (?, ?, ?, ?, "
            "?, ?, ?)\nON CONFLICT (hour, owner, app) DO UPDATE SET\n"
            "    bytes_in = bytes_in + excluded.bytes_in, bytes_out = bytes_out + excluded.bytes_out,\n"
            "    flows = flows + excluded.flows, blocked = blocked + excluded.blocked");
        for (const auto& [key, flows] : flowsPerApp) {
            sqlite3_reset(hourly);
            sqlite3_bind_int64(hourly, 1, hour);
            sqlite3_bind_text(hourly, 2, key.second.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(hourly, 3, 4000 * flows);
            sqlite3_bind_int64(hourly, 4, 500 * flows);
            sqlite3_bind_int64(hourly, 5, flows);
            sqlite3_bind_int64(hourly, 6, 0);
            sqlite3_bind_int64(hourly, 7, key.first);
            ok = sqlite3_step(hourly) == SQLITE_DONE && ok;
        }
        sqlite3_finalize(hourly);
        return run("COMMIT") && ok;
    }

    // Deletes the hours before `cutoff`, as the aggregator's hourly prune of 30 days does.
    bool prune(int64_t cutoff) {
        sqlite3_stmt* retention = prepare("SELECT value FROM settings WHERE key = ?");
        sqlite3_bind_text(retention, 1, "retention_days", -1, SQLITE_STATIC);
        const int read = sqlite3_step(retention);
        sqlite3_finalize(retention);
        bool ok = (read == SQLITE_ROW || read == SQLITE_DONE) && run("BEGIN IMMEDIATE");
        sqlite3_stmt* bound = prepare("SELECT hour FROM traffic WHERE hour < ?1 ORDER BY hour LIMIT 1 OFFSET ?2");
        sqlite3_bind_int64(bound, 1, cutoff);
        sqlite3_bind_int64(bound, 2, TrafficAggregator::maxPrunedRows);
        ok = sqlite3_step(bound) == SQLITE_DONE && ok;  // fewer rows are due than the limit
        sqlite3_finalize(bound);
        for (const char* sql : {"DELETE FROM traffic WHERE hour < ?", "DELETE FROM traffic_hourly WHERE hour < ?"}) {
            sqlite3_stmt* remove = prepare(sql);
            sqlite3_bind_int64(remove, 1, cutoff);
            ok = sqlite3_step(remove) == SQLITE_DONE && ok;
            sqlite3_finalize(remove);
        }
        return run("COMMIT") && ok;
    }

  private:
    bool run(const char* sql) { return sqlite3_exec(database_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
    sqlite3_stmt* prepare(const char* sql) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(database_, sql, -1, &statement, nullptr);
        return statement;
    }

    sqlite3* database_ = nullptr;
};

// Thread CPU time in nanoseconds: SQLite does a flush's work on the calling thread.
double threadCPUNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// The periodic flush into the month beside its floor, flush by flush: each run makes the 700
// records pending again (untimed) and times one flush of the aggregator into one copy of the month
// and the floor's statements into another, the two in turns, so that a shared disk's slow spells
// fall on both alike. The first flush of an hour inserts its 700 rows in one transaction and then
// runs the hourly prune in another: each run takes the next hour, so with the default retention
// of 30 days the prune deletes the hour that aged out (700 rows and its totals), as the filter's
// does once an hour, and the month keeps its size. A later flush within the hour updates the same
// 700 rows, and prunes nothing. Reported for each: wall time per flush (p50, p99: store_ and
// floor_) and CPU time per flush (the thread's, steadier on a shared machine than wall time), with
// the ratios of store to floor.
void flushBesideItsFloor(benchmark::State& state, bool firstOfAnHour) {
    TemporaryDirectory directory;
    const std::string storePath = copyOfTheMonth(directory);
    TrafficAggregator aggregator(storePath, pendingKeys, pendingKeys);
    double at = static_cast<double>(currentHour) + 600;
    uint64_t flow = 1;
    applyFlushLoad(aggregator, flow, at);
    bool ok = aggregator.flush(ReferenceDate::fromUnix(at + 10));  // the first flush of a process prunes

    TemporaryDirectory floorDirectory;
    DirectWrites database(copyOfTheMonth(floorDirectory));
    const Names& n = names();
    std::vector<DirectWrites::Row> rows;
    for (size_t key = 0; key < static_cast<size_t>(rowsPerHour); ++key) {
        rows.push_back(
            {n.appOf(flushKey(key)).storageKey(), n.hosts[flushKey(key)], n.ownerOf(flushKey(key))});
    }
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        return std::tie(a.app, a.host, a.owner) < std::tie(b.app, b.host, b.owner);
    });
    // As the aggregator's: the hour of its first flush written, then the first prune.
    ok = database.write(rows, currentHour, static_cast<double>(currentHour + 600)) &&
         database.prune(firstHour) && ok;

    const auto runs = static_cast<size_t>(state.max_iterations);
    tovrin::bench::PerCallTimes storeTimes(runs), floorTimes(runs);
    double storeCPU = 0, floorCPU = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (firstOfAnHour) at += 3600;
        applyFlushLoad(aggregator, flow, at);
        const auto hour = static_cast<int64_t>(at) / 3600 * 3600;
        state.ResumeTiming();
        double cpu = threadCPUNanoseconds();
        ok = storeTimes.time([&] { return aggregator.flush(ReferenceDate::fromUnix(at + 10)); }) && ok;
        storeCPU += threadCPUNanoseconds() - cpu;
        cpu = threadCPUNanoseconds();
        ok = floorTimes.time([&] {
            return database.write(rows, hour, at) &&
                   (!firstOfAnHour || database.prune(hour - hoursStored * 3600));
        }) && ok;
        floorCPU += threadCPUNanoseconds() - cpu;
    }
    if (!ok) state.SkipWithError("a flush failed");
    storeTimes.report(state, "store_");
    floorTimes.report(state, "floor_");
    state.counters["wall_ratio_p50"] = storeTimes.at(0.5) / floorTimes.at(0.5);
    const double count = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
    state.counters["store_cpu_ns"] = storeCPU / count;
    state.counters["floor_cpu_ns"] = floorCPU / count;
    state.counters["cpu_ratio"] = storeCPU / floorCPU;
    state.counters["rows"] = static_cast<double>(rowsPerHour);
    countRows(state, storePath);
}
BENCHMARK_CAPTURE(flushBesideItsFloor, firstOfAnHour, true)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK_CAPTURE(flushBesideItsFloor, laterInTheHour, false)->Unit(benchmark::kMillisecond)->Iterations(50);

// Not a timing: the heap the aggregator holds with 20,000 pending keys and an overflow record per
// app, 20,000 open flows, 50,000 noted identities waiting as notes, 200 list blocks and 5,000
// pairs changed in the epoch.
void memoryAtTheLimits(benchmark::State& state) {
    TemporaryDirectory directory;
    const Names& n = names();
    const int64_t before = liveBytes.load();
    auto aggregator = std::make_unique<TrafficAggregator>(directory.file("traffic.sqlite"), pendingKeys, pendingKeys);
    const double at = static_cast<double>(currentHour) + 60;
    fillPending(*aggregator, at);  // notes each app in version 14.2
    uint64_t flow = 100000;
    for (size_t app = 0; app < appCount; ++app)  // past the limit: the overflow record of each app
        aggregator->apply(decided(flow++, n.apps[app], 0, "new.example.org", at, true));
    for (size_t key = 0; key < pendingKeys; ++key) aggregator->apply(verdict(flow++, key, at, false));
    for (size_t v = appCount; v < TrafficAggregator::maxNotedIdentities; ++v)
        aggregator->apply(verdict(flow++, v % pendingKeys, at, true, "2." + std::to_string(v)));
    for (size_t hit = 0; hit < 300; ++hit)
        aggregator->apply(decided(flow++, n.appOf(hit), 0, "ads" + std::to_string(hit) + ".tracker" + std::to_string(hit) + ".net",
                                  at, true, "14.2", std::string("pomvel-light")));
    for (size_t key = 0; Peer::sizes(*aggregator).changed < TrafficAggregator::maxChangedPairs; ++key)
        aggregator->apply(verdict(flow++, key, at, true));
    const int64_t held = liveBytes.load() - before;
    for (auto _ : state) benchmark::DoNotOptimize(held);

    const auto sizes = Peer::sizes(*aggregator);
    state.counters["pending"] = static_cast<double>(sizes.pending);
    state.counters["open"] = static_cast<double>(sizes.open);
    state.counters["noted"] = static_cast<double>(sizes.noted);
    state.counters["pendingNotes"] = static_cast<double>(sizes.pendingNotes);
    state.counters["changed"] = static_cast<double>(sizes.changed);
    state.counters["listBlocks"] = static_cast<double>(aggregator->listBlocks(0, std::nullopt).size());
    state.counters["heapMiB"] = static_cast<double>(held) / (1024.0 * 1024.0);
    state.counters["sqliteMiB"] = static_cast<double>(sqlite3_memory_used()) / (1024.0 * 1024.0);
}
BENCHMARK(memoryAtTheLimits)->Iterations(1)->Unit(benchmark::kMillisecond);

// The month of buildMonth with the app versions and signers a month of flushes notes: every app
// in three versions, and a new signer for every tenth identifier in the last week. Built once and
// shared by the query benchmarks, which read it (the insights' flush adds a few rows).
class QueriedMonth {
  public:
    QueriedMonth() : path_(buildMonth(directory_)) {
        TrafficStore store(path_);
        std::vector<TrafficStore::IdentityNote> notes;
        const Names& n = names();
        for (size_t i = 0; i < appCount; ++i) {
            for (int v = 0; v < 3; ++v) {
                notes.push_back({n.apps[i], "14." + std::to_string(v),
                                 ReferenceDate::fromUnix(static_cast<double>(firstHour + v * 10 * 86400))});
            }
            if (i % 10 == 0) {
                notes.push_back({AppIdentity(AppIdentity::Signer::team("NEWTEAM001"), n.apps[i].identifier), "15.0",
                                 ReferenceDate::fromUnix(static_cast<double>(currentHour - 3 * 86400))});
            }
        }
        store.noteIdentities(notes);
    }
    const std::string& path() const { return path_; }

  private:
    TemporaryDirectory directory_;
    std::string path_;
};

const QueriedMonth& queriedMonth() {
    static const QueriedMonth month;
    return month;
}

// An aggregator on the month with 700 records of the current hour pending, as between two flushes.
std::unique_ptr<TrafficAggregator> aggregatorOnTheMonth(double at) {
    auto aggregator = std::make_unique<TrafficAggregator>(queriedMonth().path(), pendingKeys, pendingKeys);
    for (size_t key = 0; key < static_cast<size_t>(rowsPerHour); ++key) {
        aggregator->apply(verdict(key + 1, key * 29 % pendingKeys, at, false));
        aggregator->apply(report(key + 1, 4000, 500, at + 1, true));
    }
    return aggregator;
}

constexpr uint32_t viewer = 501;  // sees owners 0 and 501: every row of the month
const double queryTime = static_cast<double>(currentHour) + 900;
const std::optional<tovrin::Date> thirtyDaysBack = ReferenceDate::fromUnix(queryTime - 30 * 86400);

// A client that holds the records of 30 days asks what changed after traffic to 300 app and host
// pairs that all have stored hours: one records query per pair, plus the pending records.
void changesOf300Pairs(benchmark::State& state) {
    auto aggregator = aggregatorOnTheMonth(queryTime);
    auto token = aggregator->changes(thirtyDaysBack, std::nullopt, viewer).token;
    uint64_t flow = 1000000;
    size_t records = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (size_t pair = 0; pair < 300; ++pair) aggregator->apply(verdict(flow++, pair * 61 % pendingKeys, queryTime, true));
        state.ResumeTiming();
        const tovrin::TrafficChanges answer = aggregator->changes(thirtyDaysBack, token, viewer);
        if (answer.isFull) state.SkipWithError("the answer was full");
        records = answer.records.size();
        token = answer.token;
    }
    state.counters["records"] = static_cast<double>(records);
}
BENCHMARK(changesOf300Pairs)->Unit(benchmark::kMillisecond);

// The full list of 30 days, as a client's first request or one after a new epoch gets it.
void recordsOf30Days(benchmark::State& state) {
    auto aggregator = aggregatorOnTheMonth(queryTime);
    size_t records = 0;
    for (auto _ : state) records = aggregator->records(thirtyDaysBack, viewer).size();
    state.counters["records"] = static_cast<double>(records);
}
BENCHMARK(recordsOf30Days)->Unit(benchmark::kMillisecond)->Iterations(5);

void timelineOfAllHistory(benchmark::State& state) {
    auto aggregator = aggregatorOnTheMonth(queryTime);
    size_t buckets = 0;
    for (auto _ : state) buckets = aggregator->timeline(std::nullopt, viewer).size();
    state.counters["buckets"] = static_cast<double>(buckets);
}
BENCHMARK(timelineOfAllHistory)->Unit(benchmark::kMillisecond);

// Insights over the month, each request after 700 new pending records, which its flush writes.
void insightsOfTheMonth(benchmark::State& state) {
    auto aggregator = aggregatorOnTheMonth(queryTime);
    aggregator->flush(ReferenceDate::fromUnix(queryTime));  // the first flush of a process prunes
    uint64_t flow = 2000000;
    size_t insights = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (size_t key = 0; key < static_cast<size_t>(rowsPerHour); ++key)
            aggregator->apply(verdict(flow++, key * 31 % pendingKeys, queryTime + 60, true));
        state.ResumeTiming();
        insights = aggregator->insights(ReferenceDate::fromUnix(queryTime + 120), viewer).size();
    }
    state.counters["insights"] = static_cast<double>(insights);
}
BENCHMARK(insightsOfTheMonth)->Unit(benchmark::kMillisecond)->Iterations(5);

// A copy of the month, for the operations that delete most of it.
std::string copyOfTheMonth(const TemporaryDirectory& directory) {
    const std::string copy = directory.file("copy.sqlite");
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(copy + suffix);
    for (const char* suffix : {"", "-wal"}) {
        std::error_code missing;
        std::filesystem::copy_file(queriedMonth().path() + suffix, copy + suffix, missing);
    }
    return copy;
}

// The longest flush there is: the retention goes from 30 days to 1, and the next flush deletes
// 29 days of traffic, about 490,000 rows.
void flushPruningToOneDay(benchmark::State& state) {
    TemporaryDirectory directory;
    for (auto _ : state) {
        state.PauseTiming();
        TrafficAggregator aggregator(copyOfTheMonth(directory), pendingKeys, pendingKeys);
        aggregator.setRetentionDays(1);
        state.ResumeTiming();
        if (!aggregator.flush(ReferenceDate::fromUnix(queryTime))) state.SkipWithError("the flush failed");
    }
}
BENCHMARK(flushPruningToOneDay)->Unit(benchmark::kMillisecond)->Iterations(3);

// A reset of the whole month.
void resetOfTheMonth(benchmark::State& state) {
    TemporaryDirectory directory;
    for (auto _ : state) {
        state.PauseTiming();
        TrafficAggregator aggregator(copyOfTheMonth(directory), pendingKeys, pendingKeys);
        state.ResumeTiming();
        if (!aggregator.reset()) state.SkipWithError("the reset failed");
    }
}
BENCHMARK(resetOfTheMonth)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
