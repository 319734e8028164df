#pragma once

// Builds and inspects traffic databases with the sqlite3 command-line shell, which shares no code
// with the store: fixtures come from the SQL scripts in tests/data/traffic, and what the store
// wrote is read back by SQL written here.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "tests/support/ExternalTools.h"

namespace tovrin::test {

// Fixtures need no durability, and skipping the syncs keeps these tests fast.
inline std::string sqliteCommand(const std::string& path) {
    return "sqlite3 -batch -bail -cmd 'PRAGMA synchronous = OFF' " + shellQuoted(path);
}

inline std::string trafficFixture(const std::string& name) {
    return std::string(TOVRIN_TEST_DATA_DIR) + "/traffic/" + name;
}

// Runs SQL on the file through the shell, stopping at the first error; returns what it printed
// (rows as "a|b|c" lines). A failure fails the test.
inline std::string sqliteShell(const std::string& path, const std::string& sql) {
    TemporaryFile script(sql);
    const CommandResult result = runCommand(sqliteCommand(path) + " < " +
                                            shellQuoted(script.path()) + " 2>&1");
    EXPECT_EQ(result.status, 0) << "sqlite3 failed on:\n" << sql << "\n" << result.output;
    return result.output;
}

// A database file made by running the fixture scripts, in order, through the shell.
inline void buildDatabase(const std::string& path, std::initializer_list<const char*> scripts) {
    for (const char* script : scripts) {
        const CommandResult result = runCommand(sqliteCommand(path) + " < " +
                                                shellQuoted(trafficFixture(script)) + " 2>&1");
        ASSERT_EQ(result.status, 0) << script << ": " << result.output;
    }
}

inline bool hasSQLiteShell() {
    return hasTool("sqlite3");
}

}  // namespace tovrin::test
