#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "TovrinCore/traffic/Insight.h"
#include "TovrinCore/traffic/SQLiteConnection.h"
#include "TovrinCore/traffic/SQLiteError.h"
#include "TovrinCore/traffic/TrafficPair.h"
#include "TovrinCore/traffic/TrafficRecord.h"
#include "TovrinCore/values/AppIdentity.h"
#include "TovrinCore/values/Date.h"

namespace tovrin {

// The traffic history on disk: one SQLite file with hourly traffic rows per owner, app and host,
// their per-app hourly totals, the retention setting and the first sightings of app versions and
// signers. Opening brings the file's schema up to date step by step; a file from a newer schema
// is refused, never downgraded. Owned and called by the aggregator alone, one operation at a
// time; it opens no transaction of its own except around a schema step and the history reset.
//
// Stored forms: dates are REAL seconds since 1970, hours INTEGER seconds since 1970, apps their
// storage key (the empty text for none), block causes their number (0 for none), and counters
// clamped to the largest signed 64-bit value on the way in and read as 0 when not positive.
class TrafficStore final {
  public:
    using StoreError = SQLiteError;
    // The statements of one schema step.
    using Step = std::vector<std::string>;

    // One traffic row to write: a record of one owner and hour.
    struct Row {
        uint32_t owner = 0;
        int64_t hour = 0;
        TrafficRecord record;
    };

    // One row of per-app hourly totals.
    struct HourlyRow {
        int64_t hour = 0;
        std::optional<AppIdentity> app;  // none for the empty key or one that does not parse
        uint64_t bytesIn = 0;
        uint64_t bytesOut = 0;
        uint64_t flows = 0;
        uint64_t blockedFlows = 0;

        friend bool operator==(const HourlyRow&, const HourlyRow&) = default;
    };

    // One sighting of an app, in a version when it has one.
    struct IdentityNote {
        AppIdentity app;
        std::optional<std::string> version;
        Date date = 0;
    };

    // One app's traffic to one host, as a records query can be narrowed to.
    using Pair = TrafficPair;

    // The owners a query reads; none reads every owner.
    using Owners = std::optional<std::vector<uint32_t>>;

    static constexpr int64_t defaultRetentionDays = 30;

    // The schema steps; step k takes a file from schema k - 1 to k.
    static const std::vector<Step>& migrations();

    // Opens (or creates) the file and brings its schema to the last of the steps. Throws
    // StoreError when the file cannot be opened, when its schema is newer than the steps know
    // (or not a schema at all), and when a step fails; a failed step is rolled back, the steps
    // before it stay, and the next opening resumes with it.
    explicit TrafficStore(const std::string& path, const std::vector<Step>& steps = migrations());

    void execute(const std::string& sql) { database_.execute(sql); }
    SQLiteStatement prepare(std::string_view sql) { return database_.prepare(sql); }
    // "BEGIN IMMEDIATE", rolled back unless committed.
    SQLiteTransaction transaction() { return SQLiteTransaction(database_); }

    // The schema step the file is at.
    int64_t userVersion();

    // The stored retention in days, unchecked; 30 when none is stored or it cannot be read.
    int64_t retentionDays();
    void setRetentionDays(int64_t days);

    // Adds every row to the hourly traffic rows (counters add, the first sighting keeps the
    // earliest and the last the latest, a non-zero cause replaces the stored one), then the
    // per-app totals. Stops at the first failure; the caller's transaction makes a batch whole.
    void insert(std::span<const Row> rows);
    // Adds the rows' totals per hour, owner and app to the hourly totals, one upsert per key.
    void insertHourly(std::span<const Row> rows);
    // Records first sightings of app versions and of signers; later sightings change nothing.
    // Each note commits on its own; an unverified app has no signer to note.
    void noteIdentities(std::span<const IdentityNote> notes);

    // One record per app and host, summed over the hours from fromHour on and over the owners;
    // its cause is the non-zero cause of the latest such hour. A row another writer left
    // without a host is skipped.
    std::vector<TrafficRecord> records(int64_t fromHour, const std::optional<Pair>& pair, const Owners& owners);
    // The records of each pair in turn, as the query for one pair answers them, with the statement
    // compiled once; a pair whose query fails contributes nothing and the others go on. Throws only
    // when the query cannot be compiled.
    std::vector<TrafficRecord> records(int64_t fromHour, std::span<const Pair> pairs, const Owners& owners);
    // The per-app hourly totals from fromHour on, one row per hour, owner and app, in no order.
    std::vector<HourlyRow> hourly(int64_t fromHour, const Owners& owners);

    // The insights of the `window` seconds before now, newest first (of equal dates: new domains
    // before signer changes, each in the order of app storage keys and identifiers): established
    // apps (first seen over a day before the window) that reached registrable domains first seen
    // within it, from the named hosts of the owners' traffic; and signers first seen within the
    // window for an identifier that had another signer before, told to a viewer only for the
    // identifiers of apps the owners have traffic of. Throws when a query cannot be compiled; a
    // query that fails part-way answers what it found so far.
    std::vector<Insight> insights(Date now, const Owners& owners, double window);
    // The latest version of the app (its storage key) first noted between the two times (seconds
    // since 1970, both included), when a version was noted before `from` too; none for a newly
    // installed app or when a step fails. Throws when a query cannot be compiled.
    std::optional<std::string> sinceVersion(std::string_view app, double from, double to);

    // Deletes the traffic rows and totals of the hours before the cutoff; the caller wraps it
    // in a transaction. Versions, signers and settings stay.
    void prune(int64_t before);
    // Prunes as above, but only the oldest whole hours before the cutoff that hold at most maxRows
    // traffic rows between them (the oldest hour whatever its size); answers the cutoff it
    // pruned to, which is `before` once nothing older is left.
    int64_t prune(int64_t before, int64_t maxRows);
    // The database side of a history reset: every traffic row, total, version and signer goes,
    // in one transaction; the settings stay.
    void eraseHistory();

    // The owner condition of a query, "AND owner IN (?n, ...)" with one numbered parameter per
    // owner from firstParameter on (prefixed by the alias and "."), or the empty text for every
    // owner. Owners are bound, never written into the text.
    static std::string ownerFilter(const Owners& owners, std::string_view alias, int firstParameter);
    static void bindOwners(SQLiteStatement& statement, const Owners& owners, int firstParameter);

  private:
    void migrate(const std::vector<Step>& steps);
    static std::string recordsQuery(bool forPair, const Owners& owners);
    static std::optional<TrafficRecord> readRecord(const SQLiteStatement& statement);

    SQLiteConnection database_;
};

}  // namespace tovrin
