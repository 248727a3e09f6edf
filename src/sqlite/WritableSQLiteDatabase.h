#pragma once

#include "base/Result.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace quorvel {

// A connection that may write, for the files the agent keeps itself (the search index) and the sample
// writers; every database the agent only reads goes through SQLiteDatabase. Used by one thread at a time;
// its owner serializes access. Every operation that can fail returns its failure as sqliteFailure() makes
// it, SQLite's code in sqliteCategory().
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

    // What `error`, a failure of this layer, means for the file; `other` for any other failure.
    static Cause causeOf(const Error& error);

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
        // True while there is a row; after a failure the statement is ready to run again.
        Result<bool> step();
        // Steps to the end, then makes the statement ready to be bound and run again.
        Result<void> run();
        int64_t integer(int column) const;
        std::optional<std::string> text(int column) const;

    private:
        friend class WritableSQLiteDatabase;
        Statement(sqlite3* db, sqlite3_stmt* statement) : m_db(db), m_statement(statement) {}
        sqlite3* m_db;
        sqlite3_stmt* m_statement;
    };

    // Opens the file for reading and writing, creating it when missing.
    static Result<std::unique_ptr<WritableSQLiteDatabase>> open(const std::string& path,
                                                                int busyTimeoutMilliseconds);
    ~WritableSQLiteDatabase();
    WritableSQLiteDatabase(const WritableSQLiteDatabase&) = delete;
    WritableSQLiteDatabase& operator=(const WritableSQLiteDatabase&) = delete;

    // Runs one or more statements without parameters.
    Result<void> execute(const std::string& sql);
    Result<Statement> prepare(const std::string& sql);
    // Runs `work` in one immediate transaction, rolled back when `work` or the commit fails; what `work`
    // throws passes through after the rollback.
    Result<void> transaction(const std::function<Result<void>()>& work);
    int64_t lastInsertId() const;

private:
    explicit WritableSQLiteDatabase(sqlite3* db) : m_db(db) {}

    sqlite3* m_db = nullptr;
};

} // namespace quorvel
