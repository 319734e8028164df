#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "TovrinCore/traffic/TrafficStore.h"
#include "tests/traffic/SQLiteShell.h"

namespace tovrin {
namespace {

using test::buildDatabase;
using test::sqliteShell;
using test::TemporaryDirectory;

// Everything that makes up the schema, as the shell lists it.
constexpr const char* schemaQuery = "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name;";

class TrafficStoreSchema : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::hasSQLiteShell()) GTEST_SKIP() << "the sqlite3 shell is not installed";
    }

    std::string path(const std::string& name = "traffic.sqlite") const { return directory.file(name); }

    static void buildWithEveryStep(const std::string& file) {
        buildDatabase(file, {"schema-step1.sql", "schema-step2.sql", "schema-step3.sql", "schema-step4.sql"});
    }

    // The schema of a file that ran every step's statements in the shell.
    const std::string& expectedSchema() {
        if (schema.empty()) {
            const std::string reference = path("reference.sqlite");
            buildWithEveryStep(reference);
            schema = sqliteShell(reference, schemaQuery);
        }
        return schema;
    }

    // Opens the file at `file` with the store, expecting it to fail with exactly `message`.
    static void expectRefusal(const std::string& file, const std::string& message) {
        try {
            TrafficStore store(file);
            ADD_FAILURE() << "opened " << file;
        } catch (const TrafficStore::StoreError& error) {
            EXPECT_EQ(error.message(), message);
        }
    }

    TemporaryDirectory directory;
    std::string schema;
};

TEST_F(TrafficStoreSchema, NewFileRunsEveryStep) {
    {
        TrafficStore store(path());
        EXPECT_EQ(store.userVersion(), 4);
        EXPECT_EQ(store.retentionDays(), 30);
    }
    EXPECT_EQ(sqliteShell(path(), "PRAGMA user_version; PRAGMA journal_mode;"), "4\nwal\n");
    EXPECT_EQ(sqliteShell(path(), schemaQuery), expectedSchema());
    EXPECT_EQ(sqliteShell(path(), "SELECT count(*) FROM traffic; SELECT count(*) FROM settings;"), "0\n0\n");
}

TEST_F(TrafficStoreSchema, UnversionedFileKeepsTheTrafficItAlreadyHas) {
    // A file whose traffic table exists but which never stored a step: step 1 keeps the table.
    buildDatabase(path(), {"schema-step1.sql", "rows-step1.sql"});
    sqliteShell(path(), "PRAGMA user_version = 0;");
    { TrafficStore store(path()); }
    EXPECT_EQ(sqliteShell(path(), "PRAGMA user_version; SELECT count(*), sum(owner) FROM traffic;"), "4\n6|0\n");
    EXPECT_EQ(sqliteShell(path(), schemaQuery), expectedSchema());
}

// Each fixture is migrated by the store and compared, by SQL written here, with a copy of itself
// that the store never opened.
TEST_F(TrafficStoreSchema, OlderFilesAreBroughtUpToDate) {
    const struct {
        int step;
        std::initializer_list<const char*> scripts;
        const char* settings;  // what settings, versions and signers hold afterwards
    } cases[] = {
        {1, {"schema-step1.sql", "rows-step1.sql"},
         "retention_days|7\nteam:ABCDE12345:com.example.mail|2.1|1699990000.0\ncom.example.mail|team:ABCDE12345:|1699990000.0\n"},
        {2, {"schema-step1.sql", "schema-step2.sql", "rows-step2.sql"}, "retention_days|90\n"},
        {3, {"schema-step1.sql", "schema-step2.sql", "schema-step3.sql", "rows-step3.sql"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        const std::string migrated = path("migrated-" + std::to_string(c.step) + ".sqlite");
        const std::string original = path("original-" + std::to_string(c.step) + ".sqlite");
        buildDatabase(migrated, c.scripts);
        buildDatabase(original, c.scripts);

        {
            TrafficStore store(migrated);
            EXPECT_EQ(store.userVersion(), 4);
        }
        EXPECT_EQ(sqliteShell(migrated, schemaQuery), expectedSchema());

        const std::string cause = c.step >= 2 ? "block_cause" : "0";
        const std::string compare =
            "ATTACH " + test::shellQuoted(original) + " AS original;\n"
            // Every row is carried over unchanged, as the system's (owner 0), and nothing else appears.
            "SELECT count(*) FROM traffic;\n"
            "SELECT count(*) FROM original.traffic;\n"
            "SELECT count(*) FROM (SELECT 0, app, host, hour, is_address, bytes_in, bytes_out, flows, blocked,"
            " first_seen, last_seen, " + cause + " FROM original.traffic EXCEPT SELECT owner, app, host, hour,"
            " is_address, bytes_in, bytes_out, flows, blocked, first_seen, last_seen, block_cause FROM traffic);\n"
            "SELECT * FROM settings; SELECT * FROM app_versions; SELECT * FROM signers;\n";
        const std::string counts = sqliteShell(migrated, compare);
        const std::string rows = std::to_string(c.step == 1 ? 6 : c.step == 2 ? 5 : 3);
        EXPECT_EQ(counts, rows + "\n" + rows + "\n0\n" + c.settings);

        // The hourly totals: computed from the rows where the file had none, carried over where it had.
        const std::string expectedTotals =
            c.step < 3 ? sqliteShell(original, "SELECT hour, 0, app, sum(bytes_in), sum(bytes_out), sum(flows),"
                                               " sum(blocked) FROM traffic GROUP BY hour, app ORDER BY hour, app;")
                       : sqliteShell(original, "SELECT hour, 0, app, bytes_in, bytes_out, flows, blocked"
                                               " FROM traffic_hourly ORDER BY hour, app;");
        EXPECT_EQ(sqliteShell(migrated, "SELECT hour, owner, app, bytes_in, bytes_out, flows, blocked"
                                        " FROM traffic_hourly ORDER BY hour, app;"),
                  expectedTotals);
    }
}

TEST_F(TrafficStoreSchema, UpToDateFileIsLeftAsItIs) {
    buildWithEveryStep(path());
    sqliteShell(path(), "INSERT INTO traffic VALUES (501, 'apple:x', 'h', 3600, 0, 1, 2, 3, 0, 1.0, 2.0, 4);"
                        "INSERT INTO settings VALUES ('retention_days', 365);");
    const std::string before = sqliteShell(path(), ".dump");
    {
        TrafficStore store(path());
        EXPECT_EQ(store.retentionDays(), 365);
    }
    // The journal mode is the one thing opening changes.
    EXPECT_EQ(sqliteShell(path(), ".dump"), before);
}

TEST_F(TrafficStoreSchema, FilesItCannotReadAreRefused) {
    buildDatabase(path("newer.sqlite"), {"schema-step1.sql"});
    sqliteShell(path("newer.sqlite"), "PRAGMA user_version = 5;");
    expectRefusal(path("newer.sqlite"), "the history was written by a newer version (schema 5, known 4)");

    // A negative step has no step to resume from: refused the same way, touching nothing.
    sqliteShell(path("negative.sqlite"), "PRAGMA user_version = -1;");
    expectRefusal(path("negative.sqlite"), "the history has no valid schema (schema -1, known 4)");
    EXPECT_EQ(sqliteShell(path("negative.sqlite"), "SELECT count(*) FROM sqlite_master; PRAGMA user_version;"),
              "0\n-1\n");
    EXPECT_EQ(sqliteShell(path("newer.sqlite"), "SELECT count(*) FROM traffic; PRAGMA user_version;"), "0\n5\n");

    expectRefusal(path("missing/traffic.sqlite"), "unable to open database file");
    EXPECT_FALSE(std::filesystem::exists(path("missing")));

    test::TemporaryFile garbage(std::string(4096, 'x'));
    expectRefusal(garbage.path(), "file is not a database");
}

TEST_F(TrafficStoreSchema, FailedStepIsRolledBackAndRetriedAtTheNextOpening) {
    buildDatabase(path(), {"schema-step1.sql", "schema-step2.sql", "rows-step2.sql"});

    auto steps = TrafficStore::migrations();
    steps[2].push_back("INSERT INTO no_such_table VALUES (1)");
    try {
        TrafficStore store(path(), steps);
        ADD_FAILURE() << "a failing step opened the file";
    } catch (const TrafficStore::StoreError& error) {
        EXPECT_EQ(error.message(), "no such table: no_such_table");
    }
    // Step 3's own statements ran before the failure, and were rolled back with it.
    EXPECT_EQ(sqliteShell(path(), "PRAGMA user_version; SELECT count(*) FROM sqlite_master WHERE name = "
                                  "'traffic_hourly'; SELECT count(*) FROM traffic;"),
              "2\n0\n5\n");

    // A failure in step 4 keeps step 3, which committed before it.
    steps = TrafficStore::migrations();
    steps[3].insert(steps[3].begin() + 3, "SELECT no_such_function()");
    EXPECT_THROW(TrafficStore(path(), steps), TrafficStore::StoreError);
    EXPECT_EQ(sqliteShell(path(), "PRAGMA user_version; SELECT count(*) FROM traffic_hourly; "
                                  "SELECT count(*) FROM sqlite_master WHERE name = 'traffic_owned';"),
              "3\n4\n0\n");

    {
        TrafficStore store(path());
        EXPECT_EQ(store.userVersion(), 4);
    }
    EXPECT_EQ(sqliteShell(path(), schemaQuery), expectedSchema());
    EXPECT_EQ(sqliteShell(path(), "SELECT count(*), sum(flows) FROM traffic; SELECT count(*) FROM traffic_hourly;"),
              "5|12\n4\n");
}

TEST_F(TrafficStoreSchema, RetentionSetting) {
    {
        TrafficStore store(path());
        store.setRetentionDays(7);
        EXPECT_EQ(store.retentionDays(), 7);
        store.setRetentionDays(90);
        EXPECT_EQ(store.retentionDays(), 90);
        // Values are stored as given: bounds belong to the caller.
        store.setRetentionDays(-3);
        EXPECT_EQ(store.retentionDays(), -3);
        store.setRetentionDays(90);
    }
    EXPECT_EQ(sqliteShell(path(), "SELECT key, value FROM settings;"), "retention_days|90\n");

    // A setting that cannot be read is the default; writing it then fails.
    sqliteShell(path(), "DROP TABLE settings;");
    TrafficStore store(path());
    EXPECT_EQ(store.retentionDays(), 30);
    EXPECT_THROW(store.setRetentionDays(7), TrafficStore::StoreError);
}

}  // namespace
}  // namespace tovrin
