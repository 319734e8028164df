// The traffic database at the size a busy machine reaches: 30 days of 700 rows an hour (about
// 500,000 rows) in WAL mode with synchronous NORMAL, as the filter keeps it. Measured: a flush of
// a new hour's rows and of a full pending table (20,000 rows) with their hourly totals, pruning one
// day, the records of 30 days and of one day for one viewer, and the hourly totals of it all.
// The database's size per row is reported as a counter.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "TovrinCore/traffic/TrafficHour.h"
#include "TovrinCore/traffic/TrafficStore.h"
#include "tests/support/ExternalTools.h"

namespace {

using tovrin::AppIdentity;
using tovrin::TrafficRecord;
using tovrin::TrafficStore;
using tovrin::test::TemporaryDirectory;

constexpr int64_t days = 30;
constexpr int64_t rowsPerHour = 700;
constexpr int64_t firstHour = 1718841600;  // 2024-06-20 00:00 UTC
constexpr int64_t hoursStored = days * 24;
constexpr int64_t afterLastHour = firstHour + hoursStored * 3600;
constexpr size_t appCount = 60;
constexpr size_t pairCount = 20000;  // distinct app and host pairs over the month

const TrafficStore::Owners viewer = std::vector<uint32_t>{0, 501};

struct Pair {
    std::optional<AppIdentity> app;
    std::string host;
    uint32_t owner;
};

const std::vector<Pair>& pairs() {
    static const std::vector<Pair> all = [] {
        std::vector<AppIdentity> apps;
        for (size_t i = 0; i < appCount; ++i)
            apps.emplace_back(i % 3 == 0 ? AppIdentity::Signer::apple() : AppIdentity::Signer::team("ABCDE12345"),
                              "com.example.application" + std::to_string(i));
        std::vector<Pair> out;
        std::mt19937_64 random(7);
        for (size_t i = 0; i < pairCount; ++i) {
            std::optional<AppIdentity> app;
            if (i % 50 != 0) app = apps[random() % apps.size()];
            out.push_back({app, "host" + std::to_string(i) + ".service" + std::to_string(i % 97) + ".example.com",
                           i % 4 == 0 ? 0u : 501u});
        }
        return out;
    }();
    return all;
}

// The rows of one hour: count distinct pairs starting at a pair that moves on every hour.
std::vector<TrafficStore::Row> rowsOfHour(int64_t hour, int64_t count, uint64_t seed) {
    std::mt19937_64 random(seed);
    std::vector<TrafficStore::Row> rows;
    rows.reserve(static_cast<size_t>(count));
    const auto& all = pairs();
    const size_t start = static_cast<size_t>((hour / 3600) * 37) % all.size();
    for (int64_t i = 0; i < count; ++i) {
        const Pair& pair = all[(start + static_cast<size_t>(i)) % all.size()];
        const double at = tovrin::ReferenceDate::fromUnix(static_cast<double>(hour + static_cast<int64_t>(random() % 3000)));
        TrafficRecord record(pair.app, pair.host, false, at);
        record.lastSeen = at + static_cast<double>(random() % 600);
        record.bytesIn = random() % 5000000;
        record.bytesOut = random() % 200000;
        record.flows = 1 + random() % 20;
        record.blockedFlows = random() % 10 == 0 ? 1 : 0;
        if (record.blockedFlows) record.lastBlockCause = tovrin::BlockCause::blocklist;
        rows.push_back({pair.owner, hour, std::move(record)});
    }
    return rows;
}

void write(TrafficStore& store, const std::vector<TrafficStore::Row>& rows) {
    auto transaction = store.transaction();
    store.insert(rows);
    transaction.commit();
}

void removeFrom(TrafficStore& store, int64_t hour) {
    auto transaction = store.transaction();
    store.execute("DELETE FROM traffic WHERE hour >= " + std::to_string(hour));
    store.execute("DELETE FROM traffic_hourly WHERE hour >= " + std::to_string(hour));
    transaction.commit();
}

// One month of traffic in a file of its own, built once and removed when the program ends.
class Month {
  public:
    Month() : path_(directory_.file("traffic.sqlite")), store_(std::make_unique<TrafficStore>(path_)) {
        for (int64_t h = 0; h < hoursStored; ++h) {
            const int64_t hour = firstHour + h * 3600;
            write(*store_, rowsOfHour(hour, rowsPerHour, static_cast<uint64_t>(hour)));
        }
        store_->execute("PRAGMA wal_checkpoint(TRUNCATE)");
    }

    TrafficStore& store() { return *store_; }
    uintmax_t fileBytes() const {
        std::error_code ignored;
        uintmax_t total = std::filesystem::file_size(path_, ignored);
        const uintmax_t wal = std::filesystem::file_size(path_ + "-wal", ignored);
        return total + (wal == static_cast<uintmax_t>(-1) ? 0 : wal);
    }

  private:
    TemporaryDirectory directory_;  // declared first: removed only once the store is closed
    std::string path_;
    std::unique_ptr<TrafficStore> store_;
};

Month& month() {
    static Month instance;
    return instance;
}

// The first flush of a new hour: its rows (made untimed) written into the month, each run at the
// hour after the last run's, so that every run inserts rows the database has never held, among
// the pages of their pairs' other hours, as the filter's flushes do. The hours written are taken
// out once the runs are over.
void insertOneHour(benchmark::State& state) {
    TrafficStore& store = month().store();
    int64_t hour = afterLastHour;
    for (auto _ : state) {
        state.PauseTiming();
        const auto rows = rowsOfHour(hour, rowsPerHour, static_cast<uint64_t>(hour));
        state.ResumeTiming();
        write(store, rows);
        hour += 3600;
    }
    removeFrom(store, afterLastHour);
    state.SetItemsProcessed(state.iterations() * rowsPerHour);
}
BENCHMARK(insertOneHour)->Unit(benchmark::kMillisecond)->Iterations(50);

// A flush of a full pending table: 20,000 new rows of one hour, with their hourly totals.
void insertFullPendingTable(benchmark::State& state) {
    TrafficStore& store = month().store();
    const auto rows = rowsOfHour(afterLastHour, 20000, 2);
    for (auto _ : state) {
        write(store, rows);
        state.PauseTiming();
        removeFrom(store, afterLastHour);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 20000);
}
BENCHMARK(insertFullPendingTable)->Unit(benchmark::kMillisecond);

// The hourly prune when a day has aged out: the oldest day goes; it is put back untimed.
void pruneOneDay(benchmark::State& state) {
    TrafficStore& store = month().store();
    std::vector<TrafficStore::Row> oldestDay;
    for (int64_t h = 0; h < 24; ++h) {
        const int64_t hour = firstHour + h * 3600;
        auto rows = rowsOfHour(hour, rowsPerHour, static_cast<uint64_t>(hour));
        oldestDay.insert(oldestDay.end(), rows.begin(), rows.end());
    }
    for (auto _ : state) {
        auto transaction = store.transaction();
        store.prune(firstHour + 86400);
        transaction.commit();
        state.PauseTiming();
        write(store, oldestDay);
        state.ResumeTiming();
    }
}
BENCHMARK(pruneOneDay)->Unit(benchmark::kMillisecond)->Iterations(5);

void recordsOfTheMonth(benchmark::State& state) {
    TrafficStore& store = month().store();
    size_t count = 0;
    for (auto _ : state) {
        auto records = store.records(firstHour, std::nullopt, viewer);
        count = records.size();
        benchmark::DoNotOptimize(records);
    }
    state.counters["records"] = static_cast<double>(count);
}
BENCHMARK(recordsOfTheMonth)->Unit(benchmark::kMillisecond);

void recordsOfOneDay(benchmark::State& state) {
    TrafficStore& store = month().store();
    size_t count = 0;
    for (auto _ : state) {
        auto records = store.records(afterLastHour - 86400, std::nullopt, viewer);
        count = records.size();
        benchmark::DoNotOptimize(records);
    }
    state.counters["records"] = static_cast<double>(count);
}
BENCHMARK(recordsOfOneDay)->Unit(benchmark::kMillisecond);

void hourlyOfTheMonth(benchmark::State& state) {
    TrafficStore& store = month().store();
    size_t count = 0;
    for (auto _ : state) {
        auto rows = store.hourly(tovrin::TrafficHour::noLimit, viewer);
        count = rows.size();
        benchmark::DoNotOptimize(rows);
    }
    state.counters["rows"] = static_cast<double>(count);
}
BENCHMARK(hourlyOfTheMonth)->Unit(benchmark::kMillisecond);

// Not a timing: the file's size for the month, per traffic row.
void databaseSize(benchmark::State& state) {
    Month& data = month();
    data.store().execute("PRAGMA wal_checkpoint(TRUNCATE)");
    for (auto _ : state) benchmark::DoNotOptimize(data.fileBytes());
    const double rows = static_cast<double>(rowsPerHour * hoursStored);
    state.counters["rows"] = rows;
    state.counters["fileMiB"] = static_cast<double>(data.fileBytes()) / (1024.0 * 1024.0);
    state.counters["bytesPerRow"] = static_cast<double>(data.fileBytes()) / rows;
}
BENCHMARK(databaseSize)->Iterations(1);

}  // namespace
