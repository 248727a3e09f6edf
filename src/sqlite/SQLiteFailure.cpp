/*
 * Turns SQLite result codes into the program's Error values and reads them back out.
 * sqliteFailure() chooses the kind from the low byte but stores the whole code under one static
 * category object, and the two readers recognise a failure of this layer by that category.
 */
#include "sqlite/SQLiteFailure.h"

#include <sqlite3.h>

namespace quorvel {

namespace {

class SQLiteCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "sqlite"; }
    std::string message(int code) const override { return sqlite3_errstr(code); }
};

} // namespace

const std::error_category& sqliteCategory() {
    static const SQLiteCategory category;
    return category;
}

int sqliteCodeOf(const Error& error) {
    return error.code().category() == sqliteCategory() ? error.code().value() : 0;
}

bool isDamagedFileFailure(const Error& error) {
    // The low byte of an extended code is its primary code: SQLITE_CORRUPT_INDEX is 779, and 779 &
    // 0xff is 11, SQLITE_CORRUPT. An error of another category gives 0, which matches neither.
    int primary = sqliteCodeOf(error) & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

Error sqliteFailure(int code, int systemErrno, std::string description) {
    // The kind is given, never left to Error::kindOf: that reads only the system's codes.
    std::error_code sqlite(code, sqliteCategory());
    switch (code & 0xff) {
    case SQLITE_PERM:
    case SQLITE_AUTH:
    case SQLITE_READONLY:
        return Error(Error::Kind::refused, std::move(description), sqlite);
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return Error(Error::Kind::unavailable, std::move(description), sqlite);
    case SQLITE_CANTOPEN: {
        Error::Kind kind = systemErrno ? Error::kindOf(std::error_code(systemErrno, std::generic_category()))
                                       : Error::Kind::storage;
        // Other kinds the errno may map to are folded into storage.
        if (kind != Error::Kind::notFound && kind != Error::Kind::refused)
            kind = Error::Kind::storage;
        return Error(kind, std::move(description), sqlite);
    }
    default:
        return Error(Error::Kind::storage, std::move(description), sqlite);
    }
}

} // namespace quorvel
