// Failures of a real traffic database under the aggregator: another connection holding the write
// lock, statements aborted by temporary triggers on the aggregator's own connection, and a
// process killed in the middle of a flush. Whatever fails, nothing held is lost and nothing is
// written twice.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <map>
#include <optional>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "TovrinCore/traffic/TrafficAggregator.h"
#include "tests/traffic/DatabaseLock.h"
#include "tests/traffic/FlowEvents.h"
#include "tests/traffic/SQLiteShell.h"
#include "tests/traffic/StoredTraffic.h"
#include "tests/traffic/TrafficAggregatorPeer.h"

namespace tovrin {
namespace {

using test::bytes;
using test::decided;
using test::storedTraffic;
using test::TrafficSums;
using test::unixDate;
using Peer = test::TrafficAggregatorPeer;

constexpr int64_t hour = 1718881200;  // 2024-06-20 11:00 UTC
using test::mail;
const std::string mailKey = "team:ABCDE12345:com.example.mail";

class TrafficAggregatorFaultTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::hasSQLiteShell()) GTEST_SKIP() << "the sqlite3 shell is not installed";
        aggregator.emplace(path, 100, 100);
        ASSERT_TRUE(aggregator->isPersistent());
        // The first flush prunes; later ones here write without pruning until an hour has passed.
        ASSERT_TRUE(aggregator->flush(unixDate(hour)));
    }

    // Two flows of one app to two hosts: verdicts and a byte report each.
    void traffic(uint64_t firstFlow, double at) {
        TrafficAggregator& a = *aggregator;
        a.apply(decided({.flow = firstFlow, .app = mail, .host = "a.example", .at = at, .version = "1.0"}));
        a.apply(bytes(firstFlow, 100, 10, at + 1, true));
        a.apply(decided({.flow = firstFlow + 1, .app = mail, .host = "b.example", .at = at + 2}));
        a.apply(bytes(firstFlow + 1, 50, 5, at + 3, true));
    }
    std::map<test::TrafficKey, TrafficSums> expected(uint64_t times) {
        return {{{0, mailKey, "a.example", hour}, {100 * times, 10 * times, times, 0}},
                {{0, mailKey, "b.example", hour}, {50 * times, 5 * times, times, 0}}};
    }
    std::string shell(const std::string& sql) { return test::sqliteShell(path, sql); }
    void onConnection(const std::string& sql) { Peer::store(*aggregator).execute(sql); }

    test::TemporaryDirectory directory;
    std::string path = directory.file("traffic.sqlite");
    std::optional<TrafficAggregator> aggregator;
};

TEST_F(TrafficAggregatorFaultTest, ABusyDatabaseKeepsEverythingUntilItIsFree) {
    TrafficAggregator& a = *aggregator;
    traffic(1, hour + 10);
    const auto before = Peer::pending(a);
    test::DatabaseLock lock(path);
    lock.hold();
    EXPECT_FALSE(a.flush(unixDate(hour + 20.0)));
    EXPECT_EQ(Peer::pending(a).size(), before.size());
    EXPECT_EQ(Peer::sizes(a).pendingNotes, 2u);

    // What arrives meanwhile merges with what is held, and all of it is written once.
    traffic(3, hour + 30);
    EXPECT_FALSE(a.flush(unixDate(hour + 40.0)));
    lock.release();
    EXPECT_TRUE(a.flush(unixDate(hour + 50.0)));
    EXPECT_TRUE(a.flush(unixDate(hour + 60.0)));
    EXPECT_EQ(storedTraffic(path), expected(2));
    EXPECT_EQ(shell("SELECT bytes_in, bytes_out, flows FROM traffic_hourly;"), "300|30|4\n");
    EXPECT_EQ(shell("SELECT version FROM app_versions;"), "1.0\n");
}

TEST_F(TrafficAggregatorFaultTest, AnAbortedInsertRollsTheWholeBatchBack) {
    TrafficAggregator& a = *aggregator;
    // The second row of the batch fails, after the first was written in the same transaction.
    onConnection("CREATE TEMP TRIGGER fail_second BEFORE INSERT ON traffic WHEN (SELECT count(*) FROM traffic) > 0 "
                 "BEGIN SELECT RAISE(ABORT, 'injected'); END");
    traffic(1, hour + 10);
    EXPECT_FALSE(a.flush(unixDate(hour + 20.0)));
    // None of the batch stays, and the notes wait with the records.
    EXPECT_EQ(shell("SELECT (SELECT count(*) FROM traffic), (SELECT count(*) FROM traffic_hourly), "
                    "(SELECT count(*) FROM app_versions);"),
              "0|0|0\n");
    EXPECT_EQ(Peer::pending(a).size(), 2u);
    EXPECT_EQ(Peer::sizes(a).pendingNotes, 2u);

    onConnection("DROP TRIGGER fail_second");
    EXPECT_TRUE(a.flush(unixDate(hour + 30.0)));
    EXPECT_EQ(storedTraffic(path), expected(1));
    EXPECT_EQ(shell("SELECT version FROM app_versions;"), "1.0\n");
}

TEST_F(TrafficAggregatorFaultTest, AFailedNoteWriteKeepsOnlyTheNotes) {
    TrafficAggregator& a = *aggregator;
    onConnection("CREATE TEMP TRIGGER fail_versions BEFORE INSERT ON app_versions "
                 "BEGIN SELECT RAISE(ABORT, 'injected'); END");
    traffic(1, hour + 10);
    EXPECT_FALSE(a.flush(unixDate(hour + 20.0)));
    EXPECT_EQ(storedTraffic(path), expected(1));
    EXPECT_EQ(Peer::sizes(a).pending, 0u);
    EXPECT_EQ(Peer::pendingNotes(a), (std::vector<std::string>{mailKey + "|1.0", mailKey + "|<none>"}));

    onConnection("DROP TRIGGER fail_versions");
    EXPECT_TRUE(a.flush(unixDate(hour + 30.0)));
    EXPECT_EQ(storedTraffic(path), expected(1));
    EXPECT_EQ(shell("SELECT version FROM app_versions;"), "1.0\n");
    EXPECT_EQ(Peer::sizes(a).pendingNotes, 0u);
}

TEST_F(TrafficAggregatorFaultTest, AFailedPruneIsTriedAgainAnHourLater) {
    TrafficAggregator& a = *aggregator;
    const int64_t old = hour - 40 * 86400;
    shell("INSERT INTO traffic VALUES (0, '', 'old.example', " + std::to_string(old) + ", 0, 1, 1, 1, 0, " +
          std::to_string(old) + ", " + std::to_string(old) + ", 0);");
    onConnection("CREATE TEMP TRIGGER fail_delete BEFORE DELETE ON traffic BEGIN SELECT RAISE(ABORT, 'injected'); END");
    const uint64_t epoch = Peer::epoch(a);
    EXPECT_FALSE(a.flush(unixDate(hour + 3600.0)));
    EXPECT_EQ(Peer::epoch(a), epoch);
    onConnection("DROP TRIGGER fail_delete");
    EXPECT_TRUE(a.flush(unixDate(hour + 7199.0)));
    EXPECT_EQ(shell("SELECT host FROM traffic;"), "old.example\n");
    EXPECT_EQ(Peer::epoch(a), epoch);
    EXPECT_TRUE(a.flush(unixDate(hour + 7200.0)));
    EXPECT_EQ(shell("SELECT count(*) FROM traffic;"), "0\n");
    EXPECT_NE(Peer::epoch(a), epoch);
}

TEST_F(TrafficAggregatorFaultTest, AFailedResetIsReportedAndRedoneBeforeAnythingIsWritten) {
    TrafficAggregator& a = *aggregator;
    traffic(1, hour + 10);
    ASSERT_TRUE(a.flush(unixDate(hour + 20.0)));
    // The deletes of the traffic tables pass, the third fails: all of them roll back.
    onConnection("CREATE TEMP TRIGGER fail_reset BEFORE DELETE ON app_versions BEGIN SELECT RAISE(ABORT, 'injected'); END");
    const uint64_t epoch = Peer::epoch(a);
    EXPECT_FALSE(a.reset());
    EXPECT_NE(Peer::epoch(a), epoch);
    EXPECT_EQ(Peer::sizes(a).pending, 0u);
    EXPECT_FALSE(Peer::queriesReadStore(a));
    EXPECT_EQ(storedTraffic(path), expected(1));

    // Nothing new is written over the forgotten history while its deletion fails.
    a.apply(decided({.flow = 9, .app = mail, .host = "new.example", .at = hour + 30.0}));
    EXPECT_FALSE(a.flush(unixDate(hour + 40.0)));
    EXPECT_EQ(storedTraffic(path), expected(1));
    onConnection("DROP TRIGGER fail_reset");
    EXPECT_TRUE(a.flush(unixDate(hour + 50.0)));
    EXPECT_TRUE(Peer::queriesReadStore(a));
    EXPECT_EQ(storedTraffic(path), (std::map<test::TrafficKey, TrafficSums>{
                                       {{0, mailKey, "new.example", hour}, {0, 0, 1, 0}}}));
    EXPECT_EQ(shell("SELECT count(*) FROM app_versions;"), "0\n");

    // A reset that meets a busy database owes its deletes the same way.
    test::DatabaseLock lock(path);
    lock.hold();
    EXPECT_FALSE(a.reset());
    lock.release();
    EXPECT_TRUE(a.flush(unixDate(hour + 60.0)));
    EXPECT_EQ(shell("SELECT count(*) FROM traffic;"), "0\n");
}

// A database that does not open at the start (its disk full, a file from a newer schema) is tried
// again at each flush, as a failed write is: what was kept meanwhile, identity notes included, is
// written once it opens, and a reset asked for meanwhile deletes the history it held first.
TEST_F(TrafficAggregatorFaultTest, ADatabaseThatDidNotOpenIsOpenedAtALaterFlushWithWhatWasKept) {
    traffic(1, hour + 10);
    ASSERT_TRUE(aggregator->flush(unixDate(hour + 20.0)));
    const std::string version = shell("PRAGMA user_version;");
    shell("PRAGMA user_version = 99;");
    aggregator.emplace(path, 100, 100);
    TrafficAggregator& a = *aggregator;
    ASSERT_FALSE(a.isPersistent());
    EXPECT_NE(a.openError().find(path + ": "), std::string::npos) << a.openError();
    traffic(3, hour + 30);
    EXPECT_FALSE(a.flush(unixDate(hour + 40.0)));
    EXPECT_FALSE(a.isPersistent());
    EXPECT_EQ(Peer::sizes(a).pendingNotes, 2u);

    shell("PRAGMA user_version = " + version + ";");
    EXPECT_TRUE(a.flush(unixDate(hour + 50.0)));
    EXPECT_TRUE(a.isPersistent());
    EXPECT_EQ(a.openError(), "");
    EXPECT_EQ(storedTraffic(path), expected(2));
    EXPECT_EQ(Peer::sizes(a).pending, 0u);
    EXPECT_EQ(Peer::sizes(a).pendingNotes, 0u);

    // A reset while the database does not open: the history it holds is deleted once it opens,
    // before anything new is written.
    shell("PRAGMA user_version = 99;");
    aggregator.emplace(path, 100, 100);
    ASSERT_FALSE(aggregator->isPersistent());
    EXPECT_FALSE(aggregator->reset());
    aggregator->apply(decided({.flow = 9, .app = mail, .host = "new.example", .at = hour + 60.0}));
    EXPECT_FALSE(aggregator->flush(unixDate(hour + 70.0)));
    shell("PRAGMA user_version = " + version + ";");
    EXPECT_TRUE(aggregator->flush(unixDate(hour + 80.0)));
    EXPECT_EQ(storedTraffic(path), (std::map<test::TrafficKey, TrafficSums>{
                                       {{0, mailKey, "new.example", hour}, {0, 0, 1, 0}}}));
}

// Runs inside the child's flush, between "BEGIN IMMEDIATE" and "COMMIT": tells the parent, then
// waits to be killed.
int crashPipe = -1;
void stopHere(sqlite3_context* context, int, sqlite3_value**) {
    const char byte = 'x';
    if (::write(crashPipe, &byte, 1) != 1) ::_exit(4);
    while (true) ::pause();
    sqlite3_result_null(context);
}
int registerStopHere(sqlite3* database, const char**, const sqlite3_api_routines*) {
    return sqlite3_create_function(database, "stop_here", 0, SQLITE_UTF8, nullptr, stopHere, nullptr, nullptr);
}

TEST_F(TrafficAggregatorFaultTest, AProcessKilledInTheMiddleOfAFlushLosesNothingCommitted) {
    aggregator.reset();  // the child writes; the parent only looks at the file afterwards
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        crashPipe = fds[1];
        // Every connection opened from here on knows stop_here().
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(registerStopHere));
        TrafficAggregator writer(path, 100, 100);
        for (uint64_t flow = 1; flow <= 3; ++flow)
            writer.apply(decided({.flow = flow, .app = mail, .host = "kept.example", .at = hour + 10.0}));
        if (!writer.flush(unixDate(hour + 20.0))) ::_exit(2);
        Peer::store(writer).execute(
            "CREATE TEMP TRIGGER stop AFTER INSERT ON traffic WHEN NEW.host = 'lost.example' BEGIN SELECT stop_here(); END");
        for (uint64_t flow = 4; flow <= 50; ++flow)
            writer.apply(decided({.flow = flow, .app = mail, .host = "h" + std::to_string(flow) + ".example",
                                  .at = hour + 30.0}));
        writer.apply(decided({.flow = 51, .app = mail, .host = "lost.example", .at = hour + 30.0}));
        writer.flush(unixDate(hour + 40.0));
        ::_exit(3);  // never reached
    }
    ::close(fds[1]);
    char byte = 0;
    const ssize_t got = ::read(fds[0], &byte, 1);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(fds[0]);
    ASSERT_EQ(got, 1) << "the child ended before its second flush wrote: status " << status;
    ASSERT_TRUE(WIFSIGNALED(status));

    EXPECT_EQ(shell("PRAGMA integrity_check;"), "ok\n");
    EXPECT_EQ(storedTraffic(path), (std::map<test::TrafficKey, TrafficSums>{
                                       {{0, mailKey, "kept.example", hour}, {0, 0, 3, 0}}}));
    EXPECT_EQ(shell("SELECT flows FROM traffic_hourly;"), "3\n");

    // The next process goes on from the committed state.
    TrafficAggregator next(path, 100, 100);
    ASSERT_TRUE(next.isPersistent());
    next.apply(decided({.flow = 1, .app = mail, .host = "kept.example", .at = hour + 50.0}));
    EXPECT_TRUE(next.flush(unixDate(hour + 60.0)));
    EXPECT_EQ(shell("SELECT flows FROM traffic;"), "4\n");
}

}  // namespace
}  // namespace tovrin
