#pragma once

#include "base/Result.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace quorvel {

// The one read-only door to every SQLite file the agent reads: opened strictly read-only, one statement
// at a time with positional parameters, rows read by column name. A connection is used by one thread at
// a time; its owner serializes access. Every operation that can fail returns its failure as
// sqliteFailure() makes it: its kind by SQLite's code, and that code in sqliteCategory().
class SQLiteDatabase {
public:
    // A bound parameter: an integer, a text, or NULL.
    struct Value {
        std::variant<std::monostate, int64_t, std::string> value;
        static Value integer(int64_t v) { return Value{v}; }
        static Value text(std::string v) { return Value{std::move(v)}; }
        static Value null() { return Value{}; }
    };

    // The current result row; valid only while the mapping function runs.
    class Row {
    public:
        std::optional<std::string> string(std::string_view column) const;
        std::optional<int64_t> integer(std::string_view column) const;
        // A zero-length blob reads as absent.
        std::optional<std::vector<uint8_t>> data(std::string_view column) const;

    private:
        friend class SQLiteDatabase;
        Row(sqlite3_stmt* statement, const std::map<std::string, int, std::less<>>& columns)
            : m_statement(statement), m_columns(columns) {}
        std::optional<int> index(std::string_view column) const;
        sqlite3_stmt* m_statement;
        const std::map<std::string, int, std::less<>>& m_columns;
    };

    static constexpr int busyTimeoutMilliseconds = 3000;

    // Opens the file read-only; fails when SQLite refuses.
    static Result<std::unique_ptr<SQLiteDatabase>> open(const std::string& path);
    // For databases whose absence only means there is nothing to read: null when the path is not a
    // regular file or SQLite refuses to open it.
    static std::unique_ptr<SQLiteDatabase> openIfPresent(const std::string& path);
    // Whether the first byte of the file at `path` can be read, asked through SQLite's own file layer: a
    // plain descriptor of a database that a connection of this process has open would, when closed, drop
    // every lock the process holds on it, and another process could then take the database's write-ahead
    // log away from under that connection.
    static bool hasReadableBytes(const std::string& path);
    // The first `count` bytes of the file at `path`, read the same way; absent when there are fewer.
    static std::optional<std::vector<uint8_t>> readLeadingBytes(const std::string& path, size_t count);
    ~SQLiteDatabase();
    SQLiteDatabase(const SQLiteDatabase&) = delete;
    SQLiteDatabase& operator=(const SQLiteDatabase&) = delete;

    // "file:" + the percent-encoded path + "?mode=ro".
    static std::string uriFor(std::string_view path);

    // Runs the statement once and returns, in row order, the present results of `map`.
    template <class T>
    Result<std::vector<T>> query(const std::string& sql, const std::vector<Value>& params,
                                 const std::function<std::optional<T>(const Row&)>& map) {
        std::vector<T> out;
        auto ran = each(sql, params, [&](const Row& row) {
            if (auto item = map(row))
                out.push_back(std::move(*item));
            return true;
        });
        if (!ran)
            return ran.error();
        return out;
    }

    // The names of a table's columns, in table order; fails when the schema cannot be read.
    Result<std::vector<std::string>> columns(const std::string& table);
    // A table that does not exist, or a schema that cannot be read, has no columns.
    bool hasColumn(const std::string& column, const std::string& table);

    // Makes `name(x)` callable in statements on this connection: a deterministic function from the bytes
    // of x (absent for NULL) to a text (absent gives NULL).
    using TextFunction = std::function<std::optional<std::string>(std::optional<std::span<const uint8_t>>)>;
    Result<void> defineTextFunction(const std::string& name, TextFunction function);

    // Hands the rows to `visit` in order until it returns false; the rest of the statement is not run.
    // What `visit` throws passes through, the statement finished.
    Result<void> each(const std::string& sql, const std::vector<Value>& params,
                      const std::function<bool(const Row&)>& visit);

private:
    explicit SQLiteDatabase(sqlite3* handle) : m_handle(handle) {}

    sqlite3* m_handle = nullptr;
};

} // namespace quorvel
