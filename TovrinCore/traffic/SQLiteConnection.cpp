#include "TovrinCore/traffic/SQLiteConnection.h"

#include <sqlite3.h>

#include "TovrinCore/traffic/SQLiteError.h"

namespace tovrin {

SQLiteConnection::SQLiteConnection(const std::string& path) {
    const int result = sqlite3_open_v2(path.c_str(), &database_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (result != SQLITE_OK) {
        // SQLite hands out a handle even for a failed open, unless it had no memory for one.
        const std::string message = database_ ? sqlite3_errmsg(database_) : "database could not be opened";
        sqlite3_close(database_);
        database_ = nullptr;
        throw SQLiteError(message);
    }
}

SQLiteConnection::~SQLiteConnection() {
    sqlite3_close(database_);
}

std::string SQLiteConnection::errorMessage() const {
    return sqlite3_errmsg(database_);
}

void SQLiteConnection::fail() const {
    throw SQLiteError(errorMessage());
}

void SQLiteConnection::execute(const std::string& sql) {
    if (sqlite3_exec(database_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) fail();
}

SQLiteStatement SQLiteConnection::prepare(std::string_view sql) {
    sqlite3_stmt* statement = nullptr;
    const int result = sqlite3_prepare_v2(database_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
    SQLiteStatement owned(statement);
    if (result != SQLITE_OK || !statement) fail();
    return owned;
}

SQLiteTransaction::SQLiteTransaction(SQLiteConnection& connection) : connection_(&connection) {
    connection.execute("BEGIN IMMEDIATE");
}

SQLiteTransaction::~SQLiteTransaction() {
    if (!connection_) return;
    try {
        connection_->execute("ROLLBACK");
    } catch (const SQLiteError&) {
        // Nothing more can be done; a transaction SQLite already ended needs no rollback.
    }
}

void SQLiteTransaction::commit() {
    connection_->execute("COMMIT");
    connection_ = nullptr;
}

}  // namespace tovrin
