#include "TovrinCore/traffic/TrafficStore.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <limits>
#include <tuple>
#include <utility>

#include "TovrinCore/traffic/OverflowHost.h"
#include "TovrinCore/traffic/TrafficCounts.h"
#include "TovrinCore/values/RegistrableDomain.h"
#include "TovrinCore/values/SipHasher.h"

namespace tovrin {

namespace {

constexpr int64_t largestStored = std::numeric_limits<int64_t>::max();
constexpr double secondsPerHour = 3600;
constexpr double secondsPerDay = 86400;

// Counters are unsigned in memory and signed in SQLite: the top half of the range is stored as the
// largest signed value, and anything not positive that another writer left reads as 0.
int64_t storedCounter(uint64_t counter) {
    return counter < static_cast<uint64_t>(largestStored) ? static_cast<int64_t>(counter) : largestStored;
}
uint64_t readCounter(int64_t stored) {
    return stored > 0 ? static_cast<uint64_t>(stored) : 0;
}

// A NULL key reads like the empty one: no app.
std::optional<AppIdentity> appFromKey(const std::optional<std::string>& key) {
    if (!key) return std::nullopt;
    return AppIdentity::fromStorageKey(*key);
}

// Statements that return no rows must run to their end.
void runToEnd(SQLiteStatement& statement, SQLiteConnection& database) {
    if (statement.step()) throw SQLiteError(database.errorMessage());
}

// The grouping key of the per-app hourly totals of one batch.
struct HourlyKey {
    int64_t hour;
    uint32_t owner;
    std::string app;  // storage key, empty for none

    friend bool operator==(const HourlyKey&, const HourlyKey&) = default;
    friend void hashAppend(SipHasher& hasher, const HourlyKey& key) {
        hasher.addU64(static_cast<uint64_t>(key.hour));
        hasher.addU64(key.owner);
        hashAppend(hasher, key.app);
    }
};

struct HourlySums {
    uint64_t bytesIn = 0;
    uint64_t bytesOut = 0;
    uint64_t flows = 0;
    uint64_t blockedFlows = 0;
};

constexpr const char* insertTraffic =
    "INSERT INTO traffic (app, host, hour, is_address, bytes_in, bytes_out, flows, blocked, first_seen, "
    "last_seen, block_cause, owner)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\n"
    "ON CONFLICT (app, host, owner, hour) DO UPDATE SET\n"
    "    bytes_in = bytes_in + excluded.bytes_in, bytes_out = bytes_out + excluded.bytes_out,\n"
    "    flows = flows + excluded.flows, blocked = blocked + excluded.blocked,\n"
    "    first_seen = min(first_seen, excluded.first_seen), last_seen = max(last_seen, excluded.last_seen),\n"
    "    block_cause = CASE WHEN excluded.block_cause != 0 THEN excluded.block_cause ELSE block_cause END";

constexpr const char* insertTrafficHourly =
    "INSERT INTO traffic_hourly (hour, app, bytes_in, bytes_out, flows, blocked, owner) VALUES (?, ?, ?, ?, ?, ?, "
    "?)\n"
    "ON CONFLICT (hour, owner, app) DO UPDATE SET\n"
    "    bytes_in = bytes_in + excluded.bytes_in, bytes_out = bytes_out + excluded.bytes_out,\n"
    "    flows = flows + excluded.flows, blocked = blocked + excluded.blocked";

constexpr const char* insertVersion = "INSERT OR IGNORE INTO app_versions (app, version, first_seen) VALUES (?, ?, ?)";
constexpr const char* insertSigner = "INSERT OR IGNORE INTO signers (identifier, signer, first_seen) VALUES (?, ?, ?)";

}  // namespace

const std::vector<TrafficStore::Step>& TrafficStore::migrations() {
    static const std::vector<Step> steps = {
        {
            "CREATE TABLE IF NOT EXISTS traffic (\n"
            "    app TEXT NOT NULL, host TEXT NOT NULL, hour INTEGER NOT NULL, is_address INTEGER NOT NULL,\n"
            "    bytes_in INTEGER NOT NULL, bytes_out INTEGER NOT NULL, flows INTEGER NOT NULL, blocked INTEGER NOT NULL,\n"
            "    first_seen REAL NOT NULL, last_seen REAL NOT NULL,\n"
            "    PRIMARY KEY (app, host, hour)\n"
            ") WITHOUT ROWID",
            "CREATE INDEX IF NOT EXISTS traffic_hour ON traffic (hour)",
            "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID",
            "CREATE TABLE IF NOT EXISTS app_versions (app TEXT NOT NULL, version TEXT NOT NULL, first_seen REAL NOT NULL, PRIMARY KEY (app, version)) WITHOUT ROWID",
            "CREATE TABLE IF NOT EXISTS signers (identifier TEXT NOT NULL, signer TEXT NOT NULL, first_seen REAL NOT NULL, PRIMARY KEY (identifier, signer)) WITHOUT ROWID",
        },
        {
            "ALTER TABLE traffic ADD COLUMN block_cause INTEGER NOT NULL DEFAULT 0",
        },
        {
            "CREATE TABLE IF NOT EXISTS traffic_hourly (\n"
            "    hour INTEGER NOT NULL, app TEXT NOT NULL,\n"
            "    bytes_in INTEGER NOT NULL, bytes_out INTEGER NOT NULL, flows INTEGER NOT NULL, blocked INTEGER NOT NULL,\n"
            "    PRIMARY KEY (hour, app)\n"
            ") WITHOUT ROWID",
            "INSERT OR REPLACE INTO traffic_hourly (hour, app, bytes_in, bytes_out, flows, blocked)\n"
            "SELECT hour, app, sum(bytes_in), sum(bytes_out), sum(flows), sum(blocked) FROM traffic GROUP BY hour, app",
        },
        {
            "CREATE TABLE traffic_owned (\n"
            "    owner INTEGER NOT NULL, app TEXT NOT NULL, host TEXT NOT NULL, hour INTEGER NOT NULL, is_address INTEGER NOT NULL,\n"
            "    bytes_in INTEGER NOT NULL, bytes_out INTEGER NOT NULL, flows INTEGER NOT NULL, blocked INTEGER NOT NULL,\n"
            "    first_seen REAL NOT NULL, last_seen REAL NOT NULL, block_cause INTEGER NOT NULL DEFAULT 0,\n"
            "    PRIMARY KEY (app, host, owner, hour)\n"
            ") WITHOUT ROWID",
            "INSERT INTO traffic_owned SELECT 0, app, host, hour, is_address, bytes_in, bytes_out, flows, blocked,\n"
            "    first_seen, last_seen, block_cause FROM traffic",
            "DROP TABLE traffic",
            "ALTER TABLE traffic_owned RENAME TO traffic",
            "CREATE INDEX traffic_hour ON traffic (hour)",
            "CREATE TABLE traffic_hourly_owned (\n"
            "    hour INTEGER NOT NULL, owner INTEGER NOT NULL, app TEXT NOT NULL,\n"
            "    bytes_in INTEGER NOT NULL, bytes_out INTEGER NOT NULL, flows INTEGER NOT NULL, blocked INTEGER NOT NULL,\n"
            "    PRIMARY KEY (hour, owner, app)\n"
            ") WITHOUT ROWID",
            "INSERT INTO traffic_hourly_owned SELECT hour, 0, app, bytes_in, bytes_out, flows, blocked FROM traffic_hourly",
            "DROP TABLE traffic_hourly",
            "ALTER TABLE traffic_hourly_owned RENAME TO traffic_hourly",
        },
    };
    return steps;
}

TrafficStore::TrafficStore(const std::string& path, const std::vector<Step>& steps) : database_(path) {
    database_.execute("PRAGMA journal_mode = WAL");
    database_.execute("PRAGMA synchronous = NORMAL");
    // A flush dirties about one page per row, since each row sits among its pair's other hours, so
    // the first flush of an hour writes more pages than SQLite's default checkpoint threshold
    // (1,000) and would copy them back into the file and sync it on nearly every flush, the sync
    // being most of the flush's time. With room for 8,192 pages (32 MiB) the copy and its syncs
    // come once every several flushes, and a page that later flushes write again is copied once.
    database_.execute("PRAGMA wal_autocheckpoint = 8192");
    database_.defineSaturatingSum();
    migrate(steps);
}

void TrafficStore::migrate(const std::vector<Step>& steps) {
    const int64_t stored = userVersion();
    const auto known = static_cast<int64_t>(steps.size());
    const std::string versions = "(schema " + std::to_string(stored) + ", known " + std::to_string(known) + ")";
    if (stored > known) throw StoreError("the history was written by a newer version " + versions);
    // Only another writer leaves a negative step; there is no step to resume from.
    if (stored < 0) throw StoreError("the history has no valid schema " + versions);

    for (int64_t step = stored; step < known; ++step) {
        SQLiteTransaction transaction(database_);
        for (const std::string& statement : steps[static_cast<size_t>(step)]) database_.execute(statement);
        database_.execute("PRAGMA user_version = " + std::to_string(step + 1));
        transaction.commit();
    }
}

int64_t TrafficStore::userVersion() {
    SQLiteStatement statement = database_.prepare("PRAGMA user_version");
    if (!statement.step()) throw StoreError(database_.errorMessage());
    return statement.int64At(0);
}

int64_t TrafficStore::retentionDays() {
    try {
        SQLiteStatement statement = database_.prepare("SELECT value FROM settings WHERE key = ?");
        statement.bindText(1, "retention_days");
        if (statement.step()) return statement.int64At(0);
    } catch (const StoreError&) {
        // An unreadable setting is no setting.
    }
    return defaultRetentionDays;
}

void TrafficStore::setRetentionDays(int64_t days) {
    SQLiteStatement statement = database_.prepare(
        "INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = excluded.value");
    statement.bindText(1, "retention_days");
    statement.bindInt64(2, days);
    runToEnd(statement, database_);
}

void TrafficStore::insert(std::span<const Row> rows) {
    // In the order of the table's key (app, host, owner, hour), the order SQLite compares them in
    // (texts bytewise, then by length): the batch then walks the table front to back, each row
    // landing on or after the page of the one before, instead of jumping over the whole file. Rows
    // of one key keep their order, so the last non-zero cause among them still wins.
    struct Keyed {
        std::string app;
        const Row* row;
    };
    std::vector<Keyed> ordered;
    ordered.reserve(rows.size());
    for (const Row& row : rows) ordered.push_back({TrafficPair::appKey(row.record.app), &row});
    std::stable_sort(ordered.begin(), ordered.end(), [](const Keyed& a, const Keyed& b) {
        return std::tie(a.app, a.row->record.host, a.row->owner, a.row->hour) <
               std::tie(b.app, b.row->record.host, b.row->owner, b.row->hour);
    });
    {
        SQLiteStatement statement = database_.prepare(insertTraffic);
        for (const Keyed& keyed : ordered) {
            const Row& row = *keyed.row;
            const TrafficRecord& record = row.record;
            statement.reset();
            statement.bindText(1, keyed.app);
            statement.bindText(2, record.host);
            statement.bindInt64(3, row.hour);
            statement.bindInt64(4, record.hostIsAddress ? 1 : 0);
            statement.bindInt64(5, storedCounter(record.bytesIn));
            statement.bindInt64(6, storedCounter(record.bytesOut));
            statement.bindInt64(7, storedCounter(record.flows));
            statement.bindInt64(8, storedCounter(record.blockedFlows));
            statement.bindDouble(9, ReferenceDate::toUnix(record.firstSeen));
            statement.bindDouble(10, ReferenceDate::toUnix(record.lastSeen));
            statement.bindInt64(11, record.lastBlockCause ? BlockCauses::rawValue(*record.lastBlockCause) : 0);
            statement.bindInt64(12, row.owner);
            runToEnd(statement, database_);
        }
    }
    insertHourly(rows);
}

void TrafficStore::insertHourly(std::span<const Row> rows) {
    absl::flat_hash_map<HourlyKey, HourlySums, KeyedHash> sums;
    for (const Row& row : rows) {
        // Saturating, so that counters past the stored range stay at its top instead of wrapping
        // to a small total.
        TrafficCounts::add(sums[HourlyKey{row.hour, row.owner, TrafficPair::appKey(row.record.app)}], row.record);
    }
    // In the order of the table's key (hour, owner, app), as the traffic rows above.
    std::vector<const std::pair<const HourlyKey, HourlySums>*> ordered;
    ordered.reserve(sums.size());
    for (const auto& entry : sums) ordered.push_back(&entry);
    std::sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) {
        return std::tie(a->first.hour, a->first.owner, a->first.app) <
               std::tie(b->first.hour, b->first.owner, b->first.app);
    });
    SQLiteStatement statement = database_.prepare(insertTrafficHourly);
    for (const auto* entry : ordered) {
        const auto& [key, sum] = *entry;
        statement.reset();
        statement.bindInt64(1, key.hour);
        statement.bindText(2, key.app);
        statement.bindInt64(3, storedCounter(sum.bytesIn));
        statement.bindInt64(4, storedCounter(sum.bytesOut));
        statement.bindInt64(5, storedCounter(sum.flows));
        statement.bindInt64(6, storedCounter(sum.blockedFlows));
        statement.bindInt64(7, key.owner);
        runToEnd(statement, database_);
    }
}

void TrafficStore::noteIdentities(std::span<const IdentityNote> notes) {
    if (notes.empty()) return;
    SQLiteStatement versions = database_.prepare(insertVersion);
    SQLiteStatement signers = database_.prepare(insertSigner);
    for (const IdentityNote& note : notes) {
        const double date = ReferenceDate::toUnix(note.date);
        if (note.version) {
            versions.reset();
            versions.bindText(1, note.app.storageKey());
            versions.bindText(2, *note.version);
            versions.bindDouble(3, date);
            runToEnd(versions, database_);
        }
        if (note.app.signer.kind != AppIdentity::Signer::Kind::unverified) {
            signers.reset();
            signers.bindText(1, note.app.identifier);
            // The signer's own storage key: "apple:" or "team:" + team + ":".
            signers.bindText(2, AppIdentity(note.app.signer, "").storageKey());
            signers.bindDouble(3, date);
            runToEnd(signers, database_);
        }
    }
}

std::string TrafficStore::recordsQuery(bool forPair, const Owners& owners) {
    const int firstOwner = forPair ? 4 : 2;
    // Sums saturate: rows stored at the largest count must add up to it, not fail the query. The
    // cause is that of the latest hour with one; within that hour the row seen last wins, then the
    // higher owner, so that the answer never depends on the order of the rows in the file.
    std::string sql =
        "SELECT app, host, max(is_address), saturating_sum(bytes_in), saturating_sum(bytes_out), "
        "saturating_sum(flows), saturating_sum(blocked),\n"
        "       min(first_seen), max(last_seen),\n"
        "       (SELECT latest.block_cause FROM traffic AS latest\n"
        "        WHERE latest.app = traffic.app AND latest.host = traffic.host AND latest.hour >= ?1 AND "
        "latest.block_cause != 0\n"
        "              ";
    sql += ownerFilter(owners, "latest", firstOwner);
    sql += "\n        ORDER BY latest.hour DESC, latest.last_seen DESC, latest.owner DESC LIMIT 1)\n"
           "FROM traffic WHERE hour >= ?1 ";
    if (forPair) sql += "AND app = ?2 AND host = ?3";
    sql += " ";
    sql += ownerFilter(owners, "", firstOwner);
    sql += " GROUP BY app, host";
    return sql;
}

std::optional<TrafficRecord> TrafficStore::readRecord(const SQLiteStatement& statement) {
    std::optional<std::string> host = statement.textAt(1);
    if (!host) return std::nullopt;  // only a damaged file has a row without a host; it names nothing
    TrafficRecord record;
    record.app = appFromKey(statement.textAt(0));
    record.host = std::move(*host);
    record.hostIsAddress = statement.int64At(2) != 0;
    record.bytesIn = readCounter(statement.int64At(3));
    record.bytesOut = readCounter(statement.int64At(4));
    record.flows = readCounter(statement.int64At(5));
    record.blockedFlows = readCounter(statement.int64At(6));
    record.firstSeen = ReferenceDate::fromUnix(statement.doubleAt(7));
    record.lastSeen = ReferenceDate::fromUnix(statement.doubleAt(8));
    record.lastBlockCause = BlockCauses::fromRawValue(statement.int64At(9));  // NULL reads as 0: none
    return record;
}

std::vector<TrafficRecord> TrafficStore::records(int64_t fromHour, const std::optional<Pair>& pair,
                                                 const Owners& owners) {
    SQLiteStatement statement = database_.prepare(recordsQuery(pair.has_value(), owners));
    statement.bindInt64(1, fromHour);
    if (pair) {
        statement.bindText(2, TrafficPair::appKey(pair->app));
        statement.bindText(3, pair->host);
    }
    bindOwners(statement, owners, pair ? 4 : 2);

    std::vector<TrafficRecord> records;
    while (statement.step()) {
        if (auto record = readRecord(statement)) records.push_back(std::move(*record));
    }
    return records;
}

std::vector<TrafficRecord> TrafficStore::records(int64_t fromHour, std::span<const Pair> pairs, const Owners& owners) {
    std::vector<TrafficRecord> records;
    if (pairs.empty()) return records;
    SQLiteStatement statement = database_.prepare(recordsQuery(true, owners));
    statement.bindInt64(1, fromHour);
    bindOwners(statement, owners, 4);
    for (const Pair& pair : pairs) {
        statement.reset();
        statement.bindText(2, TrafficPair::appKey(pair.app));
        statement.bindText(3, pair.host);
        const size_t before = records.size();
        try {
            while (statement.step()) {
                if (auto record = readRecord(statement)) records.push_back(std::move(*record));
            }
        } catch (const StoreError&) {
            // This pair contributes nothing; the others go on.
            records.resize(before);
        }
    }
    return records;
}

std::vector<TrafficStore::HourlyRow> TrafficStore::hourly(int64_t fromHour, const Owners& owners) {
    SQLiteStatement statement = database_.prepare(
        "SELECT hour, app, bytes_in, bytes_out, flows, blocked FROM traffic_hourly WHERE hour >= ? " +
        ownerFilter(owners, "", 2));
    statement.bindInt64(1, fromHour);
    bindOwners(statement, owners, 2);

    std::vector<HourlyRow> rows;
    while (statement.step()) {
        rows.push_back(HourlyRow{
            .hour = statement.int64At(0),
            .app = appFromKey(statement.textAt(1)),
            .bytesIn = readCounter(statement.int64At(2)),
            .bytesOut = readCounter(statement.int64At(3)),
            .flows = readCounter(statement.int64At(4)),
            .blockedFlows = readCounter(statement.int64At(5)),
        });
    }
    return rows;
}

std::vector<Insight> TrafficStore::insights(Date now, const Owners& owners, double window) {
    const double windowStart = ReferenceDate::toUnix(now) - window;
    // An app first seen within the window, or the day before it, is new itself.
    const double establishedBefore = windowStart - secondsPerDay;

    // Each app's hosts with their first sighting, earliest first, apps in the order of their
    // storage keys, which also orders insights of equal date from different apps.
    SQLiteStatement domainRows = database_.prepare(
        "SELECT app, host, min(first_seen) FROM traffic WHERE app != '' AND is_address = 0 " +
        ownerFilter(owners, "", 1) + " GROUP BY app, host ORDER BY app, min(first_seen)");
    bindOwners(domainRows, owners, 1);
    struct Sighting {
        std::string domain;
        double firstSeen;
    };
    std::vector<std::pair<std::string, std::vector<Sighting>>> apps;
    try {
        while (domainRows.step()) {
            std::optional<std::string> app = domainRows.textAt(0);
            const std::optional<std::string> host = domainRows.textAt(1);
            if (!app || !host || *host == OverflowHost::text) continue;
            if (apps.empty() || apps.back().first != *app) apps.emplace_back(std::move(*app), std::vector<Sighting>());
            apps.back().second.push_back({RegistrableDomain::of(*host), domainRows.doubleAt(2)});
        }
    } catch (const StoreError&) {
        // A failing step ends the reading; what was read still counts.
    }

    std::vector<Insight> found;
    absl::flat_hash_set<std::string, KeyedHash> identifiers;  // of every app the viewer has traffic of
    for (const auto& [key, sightings] : apps) {
        const std::optional<AppIdentity> app = AppIdentity::fromStorageKey(key);
        if (!app) continue;
        identifiers.insert(app->identifier);
        if (!(sightings.front().firstSeen < establishedBefore)) continue;

        absl::flat_hash_set<std::string_view, KeyedHash> met;
        Insight::NewDomains fresh{.app = *app, .domains = {}, .total = 0, .sinceVersion = std::nullopt};
        double first = 0;
        for (const Sighting& sighting : sightings) {
            // A domain's first entry carries its earliest sighting, as the list is in that order.
            if (!met.insert(sighting.domain).second || !(sighting.firstSeen >= windowStart)) continue;
            if (fresh.total == 0) first = sighting.firstSeen;
            if (fresh.domains.size() < Insight::maxListedDomains) fresh.domains.push_back(sighting.domain);
            ++fresh.total;
        }
        if (fresh.total == 0) continue;
        fresh.sinceVersion = sinceVersion(key, windowStart, first + secondsPerHour);
        found.push_back(Insight{std::move(fresh), ReferenceDate::fromUnix(first)});
    }

    // An identifier's rows are its distinct signers in the order they were first seen.
    SQLiteStatement signerRows =
        database_.prepare("SELECT identifier, signer, first_seen FROM signers ORDER BY identifier, first_seen");
    std::optional<std::pair<std::string, std::string>> previous;  // identifier and signer text
    try {
        while (signerRows.step()) {
            std::optional<std::string> identifier = signerRows.textAt(0);
            std::optional<std::string> signer = signerRows.textAt(1);
            if (!identifier || !signer) continue;
            const double firstSeen = signerRows.doubleAt(2);
            // A viewer hears only of the apps it has traffic of, or the system has.
            const bool visible = !owners || identifiers.contains(*identifier);
            if (previous && previous->first == *identifier && previous->second != *signer &&
                firstSeen >= windowStart && visible) {
                const std::optional<AppIdentity> from = AppIdentity::fromStorageKey(previous->second);
                const std::optional<AppIdentity> to = AppIdentity::fromStorageKey(*signer);
                if (from && to) {
                    found.push_back(Insight{Insight::SignerChanged{*identifier, from->signer, to->signer},
                                            ReferenceDate::fromUnix(firstSeen)});
                }
            }
            previous.emplace(std::move(*identifier), std::move(*signer));
        }
    } catch (const StoreError&) {
        // A failing step ends the reading; the insights found so far are answered.
    }

    std::stable_sort(found.begin(), found.end(), [](const Insight& a, const Insight& b) { return a.date > b.date; });
    return found;
}

std::optional<std::string> TrafficStore::sinceVersion(std::string_view app, double from, double to) {
    SQLiteStatement latest = database_.prepare(
        "SELECT version FROM app_versions WHERE app = ? AND first_seen >= ? AND first_seen <= ? "
        "ORDER BY first_seen DESC LIMIT 1");
    latest.bindText(1, app);
    latest.bindDouble(2, from);
    latest.bindDouble(3, to);
    std::optional<std::string> version;
    try {
        if (latest.step()) version = latest.textAt(0);
    } catch (const StoreError&) {
        return std::nullopt;
    }
    if (!version) return std::nullopt;

    // Without any version noted before the window the app was newly installed, not updated.
    SQLiteStatement earlier = database_.prepare("SELECT count(*) FROM app_versions WHERE app = ? AND first_seen < ?");
    earlier.bindText(1, app);
    earlier.bindDouble(2, from);
    try {
        if (earlier.step() && earlier.int64At(0) > 0) return version;
    } catch (const StoreError&) {
    }
    return std::nullopt;
}

void TrafficStore::prune(int64_t before) {
    for (const char* table : {"traffic", "traffic_hourly"}) {
        SQLiteStatement statement = database_.prepare(std::string("DELETE FROM ") + table + " WHERE hour < ?");
        statement.bindInt64(1, before);
        runToEnd(statement, database_);
    }
}

int64_t TrafficStore::prune(int64_t before, int64_t maxRows) {
    // The hour of the row after the first maxRows, in hour order; none when fewer rows are older.
    SQLiteStatement bound = database_.prepare("SELECT hour FROM traffic WHERE hour < ?1 ORDER BY hour LIMIT 1 OFFSET ?2");
    bound.bindInt64(1, before);
    bound.bindInt64(2, maxRows);
    int64_t cutoff = before;
    if (bound.step()) {
        cutoff = bound.int64At(0);
        SQLiteStatement oldest = database_.prepare("SELECT min(hour) FROM traffic");
        // One hour that holds more rows than the limit goes whole, so that every prune moves on.
        int64_t next = 0;
        if (oldest.step() && oldest.int64At(0) == cutoff && !__builtin_add_overflow(cutoff, 3600, &next))
            cutoff = std::min(next, before);
    }
    prune(cutoff);
    return cutoff;
}

void TrafficStore::eraseHistory() {
    SQLiteTransaction transaction(database_);
    for (const char* table : {"traffic", "traffic_hourly", "app_versions", "signers"})
        database_.execute(std::string("DELETE FROM ") + table);
    transaction.commit();
}

std::string TrafficStore::ownerFilter(const Owners& owners, std::string_view alias, int firstParameter) {
    if (!owners) return {};
    std::string filter = "AND ";
    if (!alias.empty()) {
        filter += alias;
        filter += '.';
    }
    filter += "owner IN (";
    for (size_t i = 0; i < owners->size(); ++i) {
        if (i > 0) filter += ", ";
        filter += '?';
        filter += std::to_string(firstParameter + static_cast<int>(i));
    }
    filter += ")";
    return filter;
}

void TrafficStore::bindOwners(SQLiteStatement& statement, const Owners& owners, int firstParameter) {
    if (!owners) return;
    for (size_t i = 0; i < owners->size(); ++i)
        statement.bindInt64(firstParameter + static_cast<int>(i), (*owners)[i]);
}

}  // namespace tovrin
