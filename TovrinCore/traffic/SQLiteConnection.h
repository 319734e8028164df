#pragma once

#include <string>
#include <string_view>

#include "TovrinCore/traffic/SQLiteStatement.h"

struct sqlite3;

namespace tovrin {

// One open SQLite database, closed when the value goes. Not safe for concurrent use: its owner
// calls it from one thread at a time. Every failure raises SQLiteError with the connection's
// error text.
class SQLiteConnection {
  public:
    // Opens the file for reading and writing, creating it when missing.
    explicit SQLiteConnection(const std::string& path);
    ~SQLiteConnection();
    SQLiteConnection(const SQLiteConnection&) = delete;
    SQLiteConnection& operator=(const SQLiteConnection&) = delete;

    // Runs one or more statements that return no rows.
    void execute(const std::string& sql);
    // Compiles the first statement of the text; an empty text is an error.
    SQLiteStatement prepare(std::string_view sql);

    // Adds the aggregate saturating_sum(x) to this connection: the sum of the integer values of
    // x like sum(), but clamped to the signed 64-bit range where sum() fails the whole query with
    // "integer overflow". NULL for no values, as sum() answers.
    void defineSaturatingSum();

    std::string errorMessage() const;

  private:
    [[noreturn]] void fail() const;

    sqlite3* database_ = nullptr;
};

// One transaction that takes the write lock at its start ("BEGIN IMMEDIATE") and is rolled back
// unless committed, so that every way out of a failed write leaves the database as it was.
class SQLiteTransaction {
  public:
    explicit SQLiteTransaction(SQLiteConnection& connection);
    ~SQLiteTransaction();
    SQLiteTransaction(SQLiteTransaction&& other) noexcept : connection_(other.connection_) {
        other.connection_ = nullptr;
    }
    SQLiteTransaction& operator=(SQLiteTransaction&&) = delete;
    SQLiteTransaction(const SQLiteTransaction&) = delete;
    SQLiteTransaction& operator=(const SQLiteTransaction&) = delete;

    // After a failed commit the transaction is still rolled back when the value goes.
    void commit();

  private:
    SQLiteConnection* connection_;  // null once committed
};

}  // namespace tovrin
