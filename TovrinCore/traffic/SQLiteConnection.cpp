#include "TovrinCore/traffic/SQLiteConnection.h"

#include <sqlite3.h>

#include <cstdint>
#include <limits>

#include "TovrinCore/traffic/SQLiteError.h"

namespace tovrin {

namespace {

// The running sum wraps like the machine's addition and counts every wrap, so the exact total is
// sum + wraps * 2^64 for any number of rows; the clamp happens once, at the end.
struct SaturatingSumState {
    int64_t sum;
    int64_t wraps;
    bool any;
};

void saturatingSumStep(sqlite3_context* context, int, sqlite3_value** values) {
    if (sqlite3_value_type(values[0]) == SQLITE_NULL) return;
    auto* state = static_cast<SaturatingSumState*>(sqlite3_aggregate_context(context, sizeof(SaturatingSumState)));
    if (!state) {
        sqlite3_result_error_nomem(context);
        return;
    }
    // Real values another writer left are cut to integers the way SQLite converts them, clamped.
    const int64_t value = sqlite3_value_int64(values[0]);
    if (__builtin_add_overflow(state->sum, value, &state->sum)) state->wraps += value > 0 ? 1 : -1;
    state->any = true;
}

void saturatingSumFinal(sqlite3_context* context) {
    // Zeroed memory when no step ran; nothing is allocated for that.
    const auto* state = static_cast<SaturatingSumState*>(sqlite3_aggregate_context(context, 0));
    if (!state || !state->any) {
        sqlite3_result_null(context);
    } else if (state->wraps > 0) {
        sqlite3_result_int64(context, std::numeric_limits<int64_t>::max());
    } else if (state->wraps < 0) {
        sqlite3_result_int64(context, std::numeric_limits<int64_t>::min());
    } else {
        sqlite3_result_int64(context, state->sum);
    }
}

}  // namespace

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

void SQLiteConnection::defineSaturatingSum() {
    if (sqlite3_create_function_v2(database_, "saturating_sum", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                   nullptr, saturatingSumStep, saturatingSumFinal, nullptr) != SQLITE_OK)
        fail();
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
