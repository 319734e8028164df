#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3_stmt;

namespace tovrin {

// One compiled SQL statement, finalized when the value goes, on every path out of its scope.
// Parameters and columns are numbered as SQLite numbers them (parameters from 1, columns from 0).
// Every failure raises SQLiteError with the connection's error text.
class SQLiteStatement {
  public:
    // Takes ownership of a prepared statement.
    explicit SQLiteStatement(sqlite3_stmt* statement) : statement_(statement) {}
    ~SQLiteStatement();
    SQLiteStatement(SQLiteStatement&& other) noexcept : statement_(other.statement_) { other.statement_ = nullptr; }
    SQLiteStatement& operator=(SQLiteStatement&&) = delete;
    SQLiteStatement(const SQLiteStatement&) = delete;
    SQLiteStatement& operator=(const SQLiteStatement&) = delete;

    // Makes the statement ready to run again; its bindings stay.
    void reset();

    void bindInt64(int parameter, int64_t value);
    void bindDouble(int parameter, double value);
    // The text's bytes, all of them (a NUL inside included); SQLite keeps its own copy.
    void bindText(int parameter, std::string_view text);

    // Runs the statement up to its next row: true with a row to read, false when it is done.
    bool step();

    int64_t int64At(int column) const;
    double doubleAt(int column) const;
    // The column's text with all its bytes; none for NULL, which is no text at all.
    std::optional<std::string> textAt(int column) const;

  private:
    [[noreturn]] void fail() const;

    sqlite3_stmt* statement_;
};

}  // namespace tovrin
