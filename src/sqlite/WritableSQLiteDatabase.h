#pragma once

#include "base/Result.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace quorvel {

// A connection that may write, for the files the agent keeps itself (the search index) and the sample
// writers; every database the agent only reads goes through SQLiteDatabase. Used by one thread at a time;
// its owner serializes access.
class WritableSQLiteDatabase {
public:
    // What a failure means for the file, without SQLite's codes.
    enum class Cause {
        diskFull,
        // Corrupt, not a database, unreadable or read-only: only a new file helps.
        unusableFile,
        // The rows disagree with the statement's constraints.
        constraint,
        // Another connection held the file longer than the busy timeout.
        busy,
        other,
    };

    class Error : public std::runtime_error {
    public:
        // `code` is SQLite's (extended) result code, `systemErrno` the system's error behind it, if any.
        Error(Cause cause, const std::string& text, int code, int systemErrno = 0)
            : std::runtime_error(text), m_cause(cause), m_code(code), m_systemErrno(systemErrno) {}
        Cause cause() const { return m_cause; }
        int code() const { return m_code; }
        // The failure as its owner reports it across its interface, with its kind by SQLite's code.
        quorvel::Error failure() const;

    private:
        Cause m_cause;
        int m_code;
        int m_systemErrno;
    };

    using Value = std::variant<std::monostate, int64_t, std::string, std::vector<uint8_t>>;

    // One prepared statement, run as often as needed; valid while its database lives.
    class Statement {
    public:
        ~Statement();
        Statement(Statement&& other) noexcept;
        Statement& operator=(Statement&&) = delete;
        Statement(const Statement&) = delete;
        Statement& operator=(const Statement&) = delete;

        Statement& bind(int at, int64_t value);
        // Absent binds NULL.
        Statement& bind(int at, const std::optional<std::string>& value);
        Statement& bindBlob(int at, std::optional<std::span<const uint8_t>> value);
        // Binds the values to the parameters 1, 2, 3, … in order.
        Statement& bindAll(const std::vector<Value>& values);
        // True while there is a row; throws Error when the statement fails.
        bool step();
        // Steps to the end, then makes the statement ready to be bound and run again.
        void run();
        int64_t integer(int column) const;
        std::optional<std::string> text(int column) const;

    private:
        friend class WritableSQLiteDatabase;
        Statement(sqlite3* db, sqlite3_stmt* statement) : m_db(db), m_statement(statement) {}
        sqlite3* m_db;
        sqlite3_stmt* m_statement;
    };

    // Opens the file for reading and writing, creating it when missing; throws Error.
    WritableSQLiteDatabase(const std::string& path, int busyTimeoutMilliseconds);
    ~WritableSQLiteDatabase();
    WritableSQLiteDatabase(const WritableSQLiteDatabase&) = delete;
    WritableSQLiteDatabase& operator=(const WritableSQLiteDatabase&) = delete;

    // Runs one or more statements without parameters; throws Error.
    void execute(const std::string& sql);
    Statement prepare(const std::string& sql);
    // Runs `work` in one immediate transaction, rolled back when `work` or the commit throws.
    void transaction(const std::function<void()>& work);
    int64_t lastInsertId() const;

private:
    sqlite3* m_db = nullptr;
};

} // namespace quorvel
