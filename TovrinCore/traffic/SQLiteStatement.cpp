#include "TovrinCore/traffic/SQLiteStatement.h"

#include <sqlite3.h>

#include "TovrinCore/traffic/SQLiteError.h"

namespace tovrin {

SQLiteStatement::~SQLiteStatement() {
    sqlite3_finalize(statement_);  // a no-op for null
}

void SQLiteStatement::fail() const {
    throw SQLiteError(sqlite3_errmsg(sqlite3_db_handle(statement_)));
}

void SQLiteStatement::reset() {
    // Its result repeats the last step's failure, which that step has already reported.
    sqlite3_reset(statement_);
}

void SQLiteStatement::bindInt64(int parameter, int64_t value) {
    if (sqlite3_bind_int64(statement_, parameter, value) != SQLITE_OK) fail();
}

void SQLiteStatement::bindDouble(int parameter, double value) {
    if (sqlite3_bind_double(statement_, parameter, value) != SQLITE_OK) fail();
}

void SQLiteStatement::bindText(int parameter, std::string_view text) {
    // By length, never up to a NUL: "a\0b" and "a\0c" are two keys, not one "a".
    if (sqlite3_bind_text64(statement_, parameter, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
        SQLITE_OK)
        fail();
}

bool SQLiteStatement::step() {
    switch (sqlite3_step(statement_)) {
        case SQLITE_ROW:
            return true;
        case SQLITE_DONE:
            return false;
        default:
            fail();
    }
}

int64_t SQLiteStatement::int64At(int column) const {
    return sqlite3_column_int64(statement_, column);
}

double SQLiteStatement::doubleAt(int column) const {
    return sqlite3_column_double(statement_, column);
}

std::optional<std::string> SQLiteStatement::textAt(int column) const {
    const unsigned char* text = sqlite3_column_text(statement_, column);
    // Null for a NULL cell (and when SQLite runs out of memory converting one).
    if (!text) return std::nullopt;
    const int size = sqlite3_column_bytes(statement_, column);
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
}

}  // namespace tovrin
