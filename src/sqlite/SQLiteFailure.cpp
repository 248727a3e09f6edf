#include "sqlite/SQLiteFailure.h"

#include <sqlite3.h>

namespace quorvel {

Error sqliteFailure(int code, int systemErrno, std::string description) {
    std::error_code system =
        systemErrno ? std::error_code(systemErrno, std::generic_category()) : std::error_code();
    switch (code & 0xff) {
    case SQLITE_PERM:
    case SQLITE_AUTH:
    case SQLITE_READONLY:
        return Error(Error::Kind::refused, std::move(description), system);
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return Error(Error::Kind::unavailable, std::move(description), system);
    case SQLITE_CANTOPEN: {
        Error::Kind kind = Error::kindOf(system);
        if (kind != Error::Kind::notFound && kind != Error::Kind::refused)
            kind = Error::Kind::storage;
        return Error(kind, std::move(description), system);
    }
    default:
        return Error(Error::Kind::storage, std::move(description), system);
    }
}

} // namespace quorvel
