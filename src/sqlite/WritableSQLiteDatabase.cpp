/*
 * Wraps one SQLite connection and its prepared statements, reporting failed opens, prepares, steps
 * and transactions as Result values. open() hands out the owner of the connection; prepare() makes
 * Statements that borrow its handle, which the caller binds and then steps or runs. SQLite keeps
 * the details of the last failure in the connection, so failing paths copy the code, errno and
 * message before another call can replace them.
 */
#include "sqlite/WritableSQLiteDatabase.h"

#include "sqlite/SQLiteFailure.h"

#include <sqlite3.h>

namespace quorvel {

namespace {

using Cause = WritableSQLiteDatabase::Cause;

Cause causeOfCode(int code) {
    // Extended codes carry their detail above the low byte: SQLITE_IOERR_WRITE is 778, and 778 &
    // 0xff is 10, SQLITE_IOERR, so it counts as an unusable file.
    switch (code & 0xff) {
    case SQLITE_FULL:
        return Cause::diskFull;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
        return Cause::unusableFile;
    case SQLITE_CONSTRAINT:
        return Cause::constraint;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return Cause::busy;
    default:
        return Cause::other;
    }
}

Error fail(sqlite3* db, int code, const std::string& what) {
    return sqliteFailure(code, db ? sqlite3_system_errno(db) : 0,
                         what + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(code)));
}

} // namespace

WritableSQLiteDatabase::Cause WritableSQLiteDatabase::causeOf(const Error& error) {
    int code = sqliteCodeOf(error);
    return code ? causeOfCode(code) : Cause::other;
}

Result<std::unique_ptr<WritableSQLiteDatabase>> WritableSQLiteDatabase::open(const std::string& path,
                                                                             int busyTimeoutMilliseconds) {
    sqlite3* db = nullptr;
    // NOMUTEX leaves out SQLite's own locking of the connection, which is why its owner must
    // serialize access.
    int rc = sqlite3_open_v2(path.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, and the details are in it; it is null only
        // when SQLite could not allocate one. The Error is built before the close because the
        // message belongs to the handle.
        Error error =
            sqliteFailure(db ? sqlite3_extended_errcode(db) : rc, db ? sqlite3_system_errno(db) : 0,
                          "could not open " + path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
        sqlite3_close_v2(db);
        return error;
    }
    sqlite3_busy_timeout(db, busyTimeoutMilliseconds);
    return std::unique_ptr<WritableSQLiteDatabase>(new WritableSQLiteDatabase(db));
}

WritableSQLiteDatabase::~WritableSQLiteDatabase() {
    // close_v2 puts off the real close while statements are unfinalized, so a Statement destroyed
    // later can still finalize its handle.
    sqlite3_close_v2(m_db);
}

Result<void> WritableSQLiteDatabase::execute(const std::string& sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        // The message was allocated by SQLite: it is copied first, then released with
        // sqlite3_free, which accepts null.
        std::string text = message ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        return sqliteFailure(sqlite3_extended_errcode(m_db), sqlite3_system_errno(m_db),
                             "could not write: " + text);
    }
    return {};
}

Result<WritableSQLiteDatabase::Statement> WritableSQLiteDatabase::prepare(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    // Only the first statement in `sql` is compiled, and the tail is not asked for; several
    // statements belong in execute().
    int rc = sqlite3_prepare_v2(m_db, sql.c_str(), static_cast<int>(sql.size()), &statement, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(statement);
        return fail(m_db, rc, "could not prepare a statement");
    }
    return Statement(m_db, statement);
}

Result<void> WritableSQLiteDatabase::transaction(const std::function<Result<void>()>& work) {
    // IMMEDIATE takes the write lock now, so a busy file shows before `work` has run and not at
    // its first write. SQLite refuses BEGIN inside a transaction, so a nested call returns here
    // without rolling back the outer one.
    if (auto begun = execute("BEGIN IMMEDIATE;"); !begun)
        return begun;
    Result<void> done;
    try {
        done = work();
        if (done)
            done = execute("COMMIT;");
    } catch (...) {
        sqlite3_exec(m_db, "ROLLBACK;", nullptr, nullptr, nullptr);
        throw;
    }
    // Reached when `work` failed, which skips the COMMIT, or when the COMMIT itself failed, which
    // can leave the transaction open. The result of ROLLBACK is dropped: SQLite may already have
    // rolled back by itself, and the first failure is the one to report.
    if (!done)
        sqlite3_exec(m_db, "ROLLBACK;", nullptr, nullptr, nullptr);
    return done;
}

int64_t WritableSQLiteDatabase::lastInsertId() const {
    return sqlite3_last_insert_rowid(m_db);
}

WritableSQLiteDatabase::Statement::Statement(Statement&& other) noexcept
    : m_db(other.m_db), m_statement(other.m_statement) {
    // Finalizing null does nothing, so only the new owner finalizes the handle.
    other.m_statement = nullptr;
}

WritableSQLiteDatabase::Statement::~Statement() {
    sqlite3_finalize(m_statement);
}

WritableSQLiteDatabase::Statement& WritableSQLiteDatabase::Statement::bind(int at, int64_t value) {
    sqlite3_bind_int64(m_statement, at, value);
    return *this;
}

WritableSQLiteDatabase::Statement&
WritableSQLiteDatabase::Statement::bind(int at, const std::optional<std::string>& value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call. bindAll() depends on this, as
    // it passes a temporary that is gone before the statement is stepped.
    if (value)
        sqlite3_bind_text(m_statement, at, value->data(), static_cast<int>(value->size()), SQLITE_TRANSIENT);
    else
        sqlite3_bind_null(m_statement, at);
    return *this;
}

WritableSQLiteDatabase::Statement&
WritableSQLiteDatabase::Statement::bindBlob(int at, std::optional<std::span<const uint8_t>> value) {
    if (value)
        sqlite3_bind_blob(m_statement, at, value->data(), static_cast<int>(value->size()), SQLITE_TRANSIENT);
    else
        sqlite3_bind_null(m_statement, at);
    return *this;
}

WritableSQLiteDatabase::Statement&
WritableSQLiteDatabase::Statement::bindAll(const std::vector<Value>& values) {
    for (size_t i = 0; i < values.size(); ++i) {
        // SQLite counts parameters from 1, so values[0] goes to ?1. A monostate value matches none
        // of the types below and binds NULL.
        int at = static_cast<int>(i + 1);
        const Value& value = values[i];
        if (const auto* integer = std::get_if<int64_t>(&value))
            bind(at, *integer);
        else if (const auto* text = std::get_if<std::string>(&value))
            bind(at, std::optional<std::string>(*text));
        else if (const auto* blob = std::get_if<std::vector<uint8_t>>(&value))
            bindBlob(at, std::span<const uint8_t>(*blob));
        else
            sqlite3_bind_null(m_statement, at);
    }
    return *this;
}

Result<bool> WritableSQLiteDatabase::Statement::step() {
    int rc = sqlite3_step(m_statement);
    if (rc == SQLITE_ROW)
        return true;
    if (rc != SQLITE_DONE) {
        int code = sqlite3_extended_errcode(m_db);
        int systemErrno = sqlite3_system_errno(m_db);
        std::string message = sqlite3_errmsg(m_db);
        // Ready to run again, as after a success.
        sqlite3_reset(m_statement);
        return sqliteFailure(code, systemErrno, "could not run a statement: " + message);
    }
    // The end of the rows does not reset the statement here; run() does that for its callers.
    return false;
}

Result<void> WritableSQLiteDatabase::Statement::run() {
    for (;;) {
        auto row = step();
        if (!row)
            return row.error();
        if (!*row)
            break;
    }
    // A reset keeps the bound values, so they are cleared too: a parameter left unbound in the
    // next run is then NULL and not the value of this run. After a failure step() has reset the
    // statement, but the bindings stay.
    sqlite3_reset(m_statement);
    sqlite3_clear_bindings(m_statement);
    return {};
}

int64_t WritableSQLiteDatabase::Statement::integer(int column) const {
    return sqlite3_column_int64(m_statement, column);
}

std::optional<std::string> WritableSQLiteDatabase::Statement::text(int column) const {
    if (sqlite3_column_type(m_statement, column) == SQLITE_NULL)
        return std::nullopt;
    // The text is fetched before its length because fetching may convert the value to UTF-8, and
    // the byte count must be that of the converted text. The explicit length keeps embedded zero
    // bytes.
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(m_statement, column));
    return std::string(bytes, static_cast<size_t>(sqlite3_column_bytes(m_statement, column)));
}

} // namespace quorvel
