#pragma once

// A second connection to a traffic database that holds its write lock, as another process writing
// to the same file would: every write of the aggregator then fails with SQLITE_BUSY at once.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace tovrin::test {

class DatabaseLock {
  public:
    explicit DatabaseLock(const std::string& path) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &database_), SQLITE_OK);
    }
    ~DatabaseLock() {
        release();
        sqlite3_close(database_);
    }
    DatabaseLock(const DatabaseLock&) = delete;
    DatabaseLock& operator=(const DatabaseLock&) = delete;

    void hold() {
        if (held_) return;
        ASSERT_EQ(sqlite3_exec(database_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(database_);
        held_ = true;
    }
    void release() {
        if (!held_) return;
        EXPECT_EQ(sqlite3_exec(database_, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
        held_ = false;
    }
    bool held() const { return held_; }

  private:
    sqlite3* database_ = nullptr;
    bool held_ = false;
};

}  // namespace tovrin::test
