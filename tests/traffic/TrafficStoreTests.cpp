/*
 * Checks TrafficStore against real SQLite files. Each test opens a store on a fresh file in a
 * temporary directory and writes batches through insert inside a transaction. It then reads them
 * back through the store's own records and hourly queries or through the sqlite3 shell, whose
 * pipe-separated text output is compared verbatim. The cases cover merging rows of one key,
 * counter saturation, hourly totals, identity notes, filtering, texts with NUL bytes, NULL cells,
 * pruning, rollback of a failed batch and statement errors. Every test is skipped when the shell
 * is missing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "TovrinCore/traffic/TrafficStore.h"
#include "tests/traffic/SQLiteShell.h"

namespace tovrin {
namespace {

using test::sqliteShell;
using Row = TrafficStore::Row;
using Signer = AppIdentity::Signer;

// A multiple of 3600, so row() keeps it as its own hour bucket and hour + 3600 is the next bucket,
// as the hourly totals below show.
constexpr int64_t hour = 1718881200;  // 2024-06-20 11:00 UTC
// The largest uint64_t, 2^64 − 1, which no SQLite integer column can hold.
constexpr uint64_t maxUnsigned = 18446744073709551615u;

// One identity per signer kind; the shell prints their storage keys, such as
// apple:com.apple.Safari and team:ABCDE12345:com.example.mail, in the app columns.
const AppIdentity safari(Signer::apple(), "com.apple.Safari");
const AppIdentity mail(Signer::team("ABCDE12345"), "com.example.mail");
const AppIdentity curl(Signer::unverified(), "/usr/bin/curl");

// A row of one owner and hour, dated by Unix seconds.
Row row(uint32_t owner, int64_t at, std::optional<AppIdentity> app, std::string host, uint64_t bytesIn = 0,
        uint64_t flows = 1) {
    TrafficRecord record(std::move(app), std::move(host), false, ReferenceDate::fromUnix(static_cast<double>(at)));
    record.bytesIn = bytesIn;
    record.flows = flows;
    // The row's hour is `at` rounded down to a multiple of 3600: hour + 100 gives hour, and hour −
    // 1 gives hour − 3600. Only non-negative times are used, where integer division truncates
    // downward.
    return Row{owner, at / 3600 * 3600, std::move(record)};
}

class TrafficStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::hasSQLiteShell()) GTEST_SKIP() << "the sqlite3 shell is not installed";
        // Opened only after the skip check, and held in an optional so a test can close the file
        // with reset and reopen it with emplace.
        store.emplace(path);
    }

    // Commits only if insert returns; when it throws, commit is never reached, and the
    // failed-batch test shows that nothing of the batch then stays in the file.
    void insert(std::vector<Row> rows) {
        auto transaction = store->transaction();
        store->insert(rows);
        transaction.commit();
    }

    std::string shell(const std::string& sql) { return sqliteShell(path, sql); }

    // Results are sorted so tests can index them: by the app's storage key, with unidentified apps
    // as an empty key first, then by host. The default owners value returns every owner, while an
    // explicitly empty list returns nothing, as RecordsByOwnerPairAndHour checks.
    std::vector<TrafficRecord> records(int64_t fromHour = TrafficHourNoLimit(), std::optional<TrafficStore::Pair> pair = {},
                                       TrafficStore::Owners owners = {}) {
        auto result = store->records(fromHour, pair, owners);
        std::sort(result.begin(), result.end(), [](const TrafficRecord& a, const TrafficRecord& b) {
            // std::string compares embedded NULs as ordinary bytes, so the host "a" sorts before
            // the two NUL-containing hosts of TextsAreKeptWhole, and those two sort by the byte
            // after the NUL.
            return std::pair(a.app ? a.app->storageKey() : "", a.host) < std::pair(b.app ? b.app->storageKey() : "", b.host);
        });
        return result;
    }
    // The lowest possible hour, so no row is left out by hour.
    static int64_t TrafficHourNoLimit() { return INT64_MIN; }

    test::TemporaryDirectory directory;
    // Initialized from directory, which must stay declared before this member so the directory
    // exists when file() is called.
    std::string path = directory.file("traffic.sqlite");
    std::optional<TrafficStore> store;
};

TEST_F(TrafficStoreTest, AStoredRowOnlyGrows) {
    Row first = row(0, hour + 100, safari, "ads.example.org", 10);
    first.record.lastBlockCause = BlockCause::blocklist;
    first.record.blockedFlows = 1;
    Row second = row(0, hour + 50, safari, "ads.example.org", 5);
    second.record.lastSeen = ReferenceDate::fromUnix(hour + 3000);
    insert({first});
    insert({second});
    // Worked merge: bytes 10 + 5 = 15, flows 1 + 1 = 2, first_seen the earlier hour + 50,
    // last_seen the later hour + 3000, and cause 2 kept because the second row gave none.
    EXPECT_EQ(shell("SELECT owner, app, host, hour, bytes_in, flows, blocked, first_seen, last_seen, block_cause"
                    " FROM traffic;"),
              "0|apple:com.apple.Safari|ads.example.org|1718881200|15|2|1|1718881250.0|1718884200.0|2\n");

    // A later non-zero cause replaces the stored one.
    Row third = row(0, hour + 60, safari, "ads.example.org");
    third.record.lastBlockCause = BlockCause::rule;
    insert({third});
    // The rule cause, stored as 1, replaces the 2 because it is non-zero and later; flows reach 3.
    EXPECT_EQ(shell("SELECT block_cause, flows FROM traffic;"), "1|3\n");
}

// Within one batch, too, the last non-zero cause given for a key wins, wherever the key's rows
// stand among the others' (the store may write a batch in another order than it was given).
TEST_F(TrafficStoreTest, InOneBatchTheLastCauseOfAKeyWins) {
    std::vector<Row> batch;
    for (int i = 0; i < 60; ++i) {
        Row made = row(0, hour + i, mail, i % 2 ? "b.example" : "a" + std::to_string(i) + ".example");
        // b.example's causes cycle through all five; the last non-zero one given is 2.
        if (i % 2) made.record.lastBlockCause = BlockCauses::fromRawValue(1 + (i / 2 + 2) % 5);
        batch.push_back(std::move(made));
    }
    // A last row without a cause adds the 31st flow (30 odd i plus this one) but leaves the cause
    // of i = 59, where 1 + (29 + 2) % 5 = 2.
    batch.push_back(row(0, hour + 100, mail, "b.example"));
    insert(batch);
    EXPECT_EQ(shell("SELECT block_cause, flows FROM traffic WHERE host = 'b.example';"), "2|31\n");
}

TEST_F(TrafficStoreTest, CountersSaturateOnTheWayInAndNeverReadNegative) {
    Row huge = row(0, hour, safari, "a.example", maxUnsigned);
    huge.record.bytesOut = 9223372036854775807u;
    huge.record.blockedFlows = 9223372036854775808u;
    // Rows whose hourly sums pass 2^64 both ways: wrapping sums would store 0 for both.
    Row past = row(0, hour, safari, "b.example", 1);
    past.record.bytesOut = 9223372036854775809u;
    insert({huge, past});
    // Each cell clamps at 9223372036854775807, INT64_MAX, the largest SQLite integer; bytes_in
    // from 2^64 − 1 and blocked from 2^63 clamp alike.
    EXPECT_EQ(shell("SELECT host, bytes_in, bytes_out, blocked FROM traffic ORDER BY host;"),
              "a.example|9223372036854775807|9223372036854775807|9223372036854775807\n"
              "b.example|1|9223372036854775807|0\n");
    // The hourly sums clamp instead of wrapping: bytes_in (2^64 − 1) + 1 and bytes_out INT64_MAX +
    // (2^63 + 1) both stay at INT64_MAX, while flows sum plainly to 2.
    EXPECT_EQ(shell("SELECT bytes_in, bytes_out, flows, blocked FROM traffic_hourly;"),
              "9223372036854775807|9223372036854775807|2|9223372036854775807\n");

    // Adding to a saturated row leaves SQLite's integer range; the row still reads as the largest count.
    insert({huge});
    const auto stored = records();
    ASSERT_EQ(stored.size(), 2u);
    // Sorted first, a.example reads back as INT64_MAX rather than any wrapped or negative value,
    // and so does its hourly total.
    EXPECT_EQ(stored[0].bytesIn, 9223372036854775807u);
    EXPECT_EQ(store->hourly(hour, {}).at(0).bytesIn, 9223372036854775807u);

    // What another writer left below 1 reads as 0.
    shell("UPDATE traffic SET bytes_in = -5, bytes_out = 0, flows = -9223372036854775808, blocked = -1;"
          "UPDATE traffic_hourly SET bytes_in = -5, bytes_out = 0, flows = -1, blocked = -7;");
    // Every counter in both tables was set to zero or below, down to INT64_MIN; each must read as
    // 0.
    for (const TrafficRecord& record : records()) {
        EXPECT_EQ(record.bytesIn, 0u);
        EXPECT_EQ(record.bytesOut, 0u);
        EXPECT_EQ(record.flows, 0u);
        EXPECT_EQ(record.blockedFlows, 0u);
    }
    const auto hourly = store->hourly(hour, {});
    ASSERT_EQ(hourly.size(), 1u);
    // HourlyRow holds hour, app, then bytes in, bytes out, flows and blocked, as the later check
    // with 4 bytes and 1 flow shows; here all four counters read 0.
    EXPECT_EQ(hourly[0], (TrafficStore::HourlyRow{hour, safari, 0, 0, 0, 0}));
}

TEST_F(TrafficStoreTest, HourlyTotalsOfABatch) {
    // Two hosts of one app, hour and owner make one total; other owners, apps and hours their own.
    insert({row(501, hour + 1, mail, "imap.example.com", 10), row(501, hour + 2, mail, "smtp.example.com", 5),
            row(0, hour + 3, mail, "imap.example.com", 1), row(501, hour + 3600, mail, "imap.example.com", 2),
            row(501, hour + 4, std::nullopt, "10.0.0.1", 7)});
    // imap and smtp of owner 501 in the first hour add up to 15 bytes and 2 flows; owner 0, the
    // app-less row and the next hour each stay separate. The app-less row prints an empty app and
    // sorts first within its owner.
    EXPECT_EQ(shell("SELECT hour, owner, app, bytes_in, flows FROM traffic_hourly ORDER BY hour, owner, app;"),
              "1718881200|0|team:ABCDE12345:com.example.mail|1|1\n"
              "1718881200|501||7|1\n"
              "1718881200|501|team:ABCDE12345:com.example.mail|15|2\n"
              "1718884800|501|team:ABCDE12345:com.example.mail|2|1\n");

    // An empty batch writes nothing.
    const std::string before = shell(".dump");
    insert({});
    // The whole .dump is compared, so an empty batch must not touch any table.
    EXPECT_EQ(shell(".dump"), before);
}

TEST_F(TrafficStoreTest, IdentityNotes) {
    const AppIdentity pathApp(Signer::unverified(), "/opt/tool");
    // Each note is an identity, an optional version and a time. app_versions keeps the first time
    // per app and version and skips notes without a version. signers keeps the first time per
    // identifier for the signed apps here, version or not.
    store->noteIdentities(std::vector<TrafficStore::IdentityNote>{
        {pathApp, "2.0", 100},
        {mail, "1.0", 200},
        {mail, "1.0", 300},  // the same version later: the first sighting stays
        {mail, std::nullopt, 400},
        {safari, std::nullopt, 500},
        {AppIdentity(Signer::team("ABCDE12345"), "com.example.other"), "", 600},
    });
    // An empty list is accepted and adds no row.
    store->noteIdentities({});
    const double offset = ReferenceDate::unixOffset;
    // The stored first_seen minus ReferenceDate::unixOffset gives back each noted time, so notes
    // and columns differ by exactly that offset.
    EXPECT_EQ(shell("SELECT app, version, first_seen - " + std::to_string(offset) + " FROM app_versions ORDER BY app, version;"),
              "path:/opt/tool|2.0|100.0\n"
              "team:ABCDE12345:com.example.mail|1.0|200.0\n"
              "team:ABCDE12345:com.example.other||600.0\n");
    EXPECT_EQ(shell("SELECT identifier, signer, first_seen - " + std::to_string(offset) + " FROM signers ORDER BY identifier;"),
              "com.apple.Safari|apple:|500.0\n"
              "com.example.mail|team:ABCDE12345:|200.0\n"
              "com.example.other|team:ABCDE12345:|600.0\n");
}

TEST_F(TrafficStoreTest, RecordsByOwnerPairAndHour) {
    Row blocked = row(0, hour + 10, std::nullopt, "tracker.example", 0);
    blocked.record.blockedFlows = 1;
    blocked.record.lastBlockCause = BlockCause::organization;
    insert({row(0, hour + 5, safari, "www.example.com", 100), row(501, hour + 20, safari, "www.example.com", 20),
            row(502, hour + 30, safari, "www.example.com", 3), row(501, hour + 3600, safari, "www.example.com", 4),
            blocked});

    auto bytesOf = [](const std::vector<TrafficRecord>& records) {
        std::vector<std::pair<std::string, uint64_t>> out;
        for (const auto& r : records) out.emplace_back(r.host, r.bytesIn);
        return out;
    };
    using Bytes = std::vector<std::pair<std::string, uint64_t>>;
    // records merges every owner and hour of an app and host into one record: 100 + 20 + 3 + 4 =
    // 127. Owners 0 and 501 give 124, and owner 502 alone gives 3.
    EXPECT_EQ(bytesOf(records()), (Bytes{{"tracker.example", 0}, {"www.example.com", 127}}));
    EXPECT_EQ(bytesOf(records(INT64_MIN, {}, std::vector<uint32_t>{0, 501})),
              (Bytes{{"tracker.example", 0}, {"www.example.com", 124}}));
    EXPECT_EQ(bytesOf(records(INT64_MIN, {}, std::vector<uint32_t>{502})), (Bytes{{"www.example.com", 3}}));
    // An explicitly empty owner list matches no owner, unlike the default.
    EXPECT_EQ(bytesOf(records(INT64_MIN, {}, std::vector<uint32_t>{})), Bytes{});
    // fromHour keeps the buckets at or after it, so only the 4 bytes of the second hour remain.
    EXPECT_EQ(bytesOf(records(hour + 3600)), (Bytes{{"www.example.com", 4}}));
    EXPECT_EQ(bytesOf(records(INT64_MAX)), Bytes{});

    // A pair without an app is the traffic of unidentified apps.
    const auto unidentified = records(INT64_MIN, TrafficStore::Pair{std::nullopt, "tracker.example"});
    ASSERT_EQ(unidentified.size(), 1u);
    EXPECT_EQ(unidentified[0].app, std::nullopt);
    EXPECT_EQ(unidentified[0].blockedFlows, 1u);
    EXPECT_EQ(unidentified[0].lastBlockCause, BlockCause::organization);
    EXPECT_EQ(unidentified[0].firstSeen, ReferenceDate::fromUnix(hour + 10));
    EXPECT_EQ(records(INT64_MIN, TrafficStore::Pair{safari, "tracker.example"}).size(), 0u);
    // A pair and an owner combine: owner 501's 20 + 4 across both hours.
    EXPECT_EQ(bytesOf(records(INT64_MIN, TrafficStore::Pair{safari, "www.example.com"}, std::vector<uint32_t>{501})),
              (Bytes{{"www.example.com", 24}}));

    // A cause number no build ever wrote reads as none.
    shell("UPDATE traffic SET block_cause = 7;");
    // The cause column now holds 7 in every row, which reads back as no cause.
    EXPECT_EQ(records(INT64_MIN, TrafficStore::Pair{std::nullopt, "tracker.example"}).at(0).lastBlockCause,
              std::nullopt);

    // A fromHour one second past a bucket's start drops that bucket, leaving owner 501's second
    // hour as the only total.
    const auto hourly = store->hourly(hour + 1, std::vector<uint32_t>{0, 501});
    ASSERT_EQ(hourly.size(), 1u);
    EXPECT_EQ(hourly[0], (TrafficStore::HourlyRow{hour + 3600, safari, 4, 0, 1, 0}));
}

TEST_F(TrafficStoreTest, TextsAreKeptWhole) {
    // A NUL inside a host must not cut it short: these are two hosts, not one "a".
    const std::string first("a\0b.example", 11);
    const std::string second("a\0c.example", 11);
    // The byte counts 1, 2 and 4 let the sum of 7 and each read-back show which row every host
    // kept.
    insert({row(0, hour, curl, first, 1), row(0, hour, curl, second, 2), row(0, hour, curl, "a", 4)});
    EXPECT_EQ(shell("SELECT count(*), sum(bytes_in) FROM traffic;"), "3|7\n");
    const auto stored = records();
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0].host, "a");
    EXPECT_EQ(stored[1].host, first);
    EXPECT_EQ(stored[2].host, second);
    EXPECT_EQ(stored[1].bytesIn, 1u);
    // Looking up the NUL-containing host as a pair finds its own row, with 2 bytes.
    EXPECT_EQ(records(INT64_MIN, TrafficStore::Pair{curl, second}).at(0).bytesIn, 2u);
}

TEST_F(TrafficStoreTest, CellsAnotherWriterLeftNullAreSkippedOrAbsent) {
    // A file whose tables another writer made without the NOT NULL constraints.
    store.reset();
    std::filesystem::remove(path);
    // Tables without NOT NULL, filled with a NULL app, a NULL host, and NULL counters, date and
    // cause; user_version 4 marks the file as already at the current schema.
    shell("CREATE TABLE traffic (owner INTEGER, app TEXT, host TEXT, hour INTEGER, is_address INTEGER,"
          " bytes_in INTEGER, bytes_out INTEGER, flows INTEGER, blocked INTEGER, first_seen REAL, last_seen REAL,"
          " block_cause INTEGER);"
          "CREATE TABLE traffic_hourly (hour INTEGER, owner INTEGER, app TEXT, bytes_in INTEGER,"
          " bytes_out INTEGER, flows INTEGER, blocked INTEGER);"
          "CREATE TABLE settings (key TEXT, value INTEGER);"
          "INSERT INTO traffic VALUES (0, NULL, 'no-app.example', 3600, 0, 1, 1, 1, 0, 1.0, 2.0, NULL),"
          " (0, 'apple:x', NULL, 3600, 0, 2, 2, 2, 0, 1.0, 2.0, 0),"
          " (0, 'apple:x', 'ok.example', 3600, NULL, NULL, 3, 3, 0, NULL, 2.0, NULL);"
          "INSERT INTO traffic_hourly VALUES (3600, 0, NULL, 5, 5, 5, 5);"
          "PRAGMA user_version = 4;");
    store.emplace(path);
    const auto stored = records();
    // The NULL-host row is skipped and the NULL-app row reads with no app, so two of the three
    // rows remain.
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].app, std::nullopt);
    EXPECT_EQ(stored[0].host, "no-app.example");
    EXPECT_EQ(stored[1].host, "ok.example");
    // A NULL bytes_in reads as 0.
    EXPECT_EQ(stored[1].bytesIn, 0u);
    EXPECT_EQ(stored[1].firstSeen, ReferenceDate::fromUnix(0));  // a NULL date reads as 1970
    const auto hourly = store->hourly(INT64_MIN, {});
    ASSERT_EQ(hourly.size(), 1u);
    EXPECT_EQ(hourly[0].app, std::nullopt);
    // The hourly row with a NULL app still reads, with no app and its 5 flows.
    EXPECT_EQ(hourly[0].flows, 5u);
}

TEST_F(TrafficStoreTest, PruningKeepsTheCutoffHour) {
    insert({row(0, hour - 1, safari, "old.example"), row(0, hour, safari, "edge.example"),
            row(501, hour + 7200, safari, "new.example")});
    store->noteIdentities(std::vector<TrafficStore::IdentityNote>{{safari, "1", 0}});
    store->setRetentionDays(7);
    {
        auto transaction = store->transaction();
        // prune(hour) drops rows whose hour is before the cutoff. old.example sits in bucket hour
        // − 3600 and goes, while edge.example's bucket equals the cutoff and stays. Versions,
        // signers and settings are untouched.
        store->prune(hour);
        transaction.commit();
    }
    EXPECT_EQ(shell("SELECT host FROM traffic ORDER BY hour; SELECT hour FROM traffic_hourly ORDER BY hour;"
                    "SELECT count(*) FROM app_versions; SELECT count(*) FROM signers; SELECT value FROM settings;"),
              "edge.example\nnew.example\n1718881200\n1718888400\n1\n1\n7\n");

    // eraseHistory empties traffic, hourly totals, versions and signers but keeps settings, so the
    // retention of 7 survives.
    store->eraseHistory();
    EXPECT_EQ(shell("SELECT count(*) FROM traffic; SELECT count(*) FROM traffic_hourly;"
                    "SELECT count(*) FROM app_versions; SELECT count(*) FROM signers; SELECT value FROM settings;"),
              "0\n0\n0\n0\n7\n");
}

TEST_F(TrafficStoreTest, AFailedBatchLeavesNothingWrittenAndTheStoreUsable) {
    // A trigger that aborts on the middle row of the batch, after fine.example was already written
    // inside the transaction.
    shell("CREATE TRIGGER refuse BEFORE INSERT ON traffic WHEN NEW.host = 'refused.example'"
          " BEGIN SELECT RAISE(ABORT, 'row refused'); END;");
    try {
        auto transaction = store->transaction();
        store->insert(std::vector<Row>{row(0, hour, safari, "fine.example"), row(0, hour, safari, "refused.example"),
                                       row(0, hour, safari, "later.example")});
        transaction.commit();
        ADD_FAILURE() << "the refused row was written";
    } catch (const TrafficStore::StoreError& error) {
        EXPECT_EQ(error.message(), "row refused");
    }
    // Neither the first row nor any hourly total stays, so the whole batch was undone, not just
    // the refused row.
    EXPECT_EQ(shell("SELECT count(*) FROM traffic; SELECT count(*) FROM traffic_hourly;"), "0\n0\n");
    // The same store accepts the next batch.
    insert({row(0, hour, safari, "fine.example")});
    EXPECT_EQ(records().size(), 1u);
}

TEST_F(TrafficStoreTest, StatementsThatCannotRunAreErrors) {
    // Empty and blank SQL hold no statement and are refused.
    EXPECT_THROW(store->prepare(""), TrafficStore::StoreError);
    EXPECT_THROW(store->prepare("   "), TrafficStore::StoreError);
    try {
        store->prepare("SELEC 1");
        ADD_FAILURE();
    } catch (const TrafficStore::StoreError& error) {
        // The message is SQLite's own error text.
        EXPECT_EQ(error.message(), "near \"SELEC\": syntax error");
    }
    EXPECT_THROW(store->execute("COMMIT"), TrafficStore::StoreError);  // no transaction is open
    auto statement = store->prepare("SELECT ?1");
    // The statement has one parameter, so binding index 2 is out of range.
    EXPECT_THROW(statement.bindInt64(2, 1), TrafficStore::StoreError);
}

}  // namespace
}  // namespace tovrin
