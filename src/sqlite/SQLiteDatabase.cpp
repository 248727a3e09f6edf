/*
 * Opens SQLite files read-only and runs statements on them, turning SQLite's result codes into
 * Result errors. open() hands out the connection; each() prepares, binds, steps and finalizes one
 * statement, and query(), columns() and hasColumn() build on it. A Row wraps the running
 * statement, so its values are copied out before the next step. readLeadingBytes() needs no
 * connection and goes straight to SQLite's file layer. Error texts and codes are read before the
 * handle or statement is released.
 */
#include "sqlite/SQLiteDatabase.h"

#include "sqlite/SQLiteFailure.h"

#include <cstddef>
#include <filesystem>
#include <sqlite3.h>
#include <vector>

namespace quorvel {

namespace {

// The failure of one step of using the connection, in the words the agent's logs have always shown.
Error failed(const char* stage, const std::string& message, int code, int systemErrno = 0) {
    return sqliteFailure(code, systemErrno, std::string("sqlite ") + stage + " failed: " + message);
}

bool staysUnencoded(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return true;
    // The characters ?, # and % are not in the list: in a URI they would start the query, start
    // the fragment or introduce an escape, and the path would be cut short or altered.
    return std::string_view("@!$&'()*+,-./:;=_~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Keeps the first `count` characters (code points) of a UTF-8 text, so a cut never splits one.
std::string prefixCharacters(const std::string& text, size_t count) {
    size_t characters = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character, so only the others are counted. With a
        // count of 2, the four bytes of "aéb" are cut at index 3, where the third character
        // starts, leaving "aé".
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (characters == count)
                return text.substr(0, i);
            ++characters;
        }
    }
    return text;
}

} // namespace

std::string SQLiteDatabase::uriFor(std::string_view path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string uri = "file:";
    for (char ch : path) {
        // The unsigned type keeps the shift below from giving a negative index. A space, 0x20,
        // becomes %20, and é, bytes 0xC3 0xA9, becomes %C3%A9.
        auto c = static_cast<unsigned char>(ch);
        if (staysUnencoded(c)) {
            uri.push_back(ch);
        } else {
            uri.push_back('%');
            uri.push_back(hex[c >> 4]);
            uri.push_back(hex[c & 0xF]);
        }
    }
    return uri + "?mode=ro";
}

bool SQLiteDatabase::hasReadableBytes(const std::string& path) {
    return readLeadingBytes(path, 1).has_value();
}

std::optional<std::vector<uint8_t>> SQLiteDatabase::readLeadingBytes(const std::string& path, size_t count) {
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    if (!vfs)
        return std::nullopt;
    std::string full(static_cast<size_t>(vfs->mxPathname) + 1, '\0');
    if (vfs->xFullPathname(vfs, path.c_str(), vfs->mxPathname + 1, full.data()) != SQLITE_OK)
        return std::nullopt;
    // Named as SQLite names a database it opens, so that the file layer may look up its options.
    sqlite3_filename name = sqlite3_create_filename(full.c_str(), "", "", 0, nullptr);
    if (!name)
        return std::nullopt;
    // The file layer needs szOsFile aligned bytes, so the size is rounded up to whole units: with
    // 16-byte units, 120 bytes give 7 + 1 = 8 units, or 128 bytes. The vector zeroes them, so
    // pMethods is null until xOpen sets it.
    std::vector<std::max_align_t> storage(static_cast<size_t>(vfs->szOsFile) / sizeof(std::max_align_t) + 1);
    auto* file = reinterpret_cast<sqlite3_file*>(storage.data());
    int flags = 0;
    std::optional<std::vector<uint8_t>> bytes;
    if (vfs->xOpen(vfs, name, file, SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_DB, &flags) == SQLITE_OK) {
        std::vector<uint8_t> read(count);
        // A short read fills with zeros and says so: too few bytes is no answer.
        if (file->pMethods->xRead(file, read.data(), static_cast<int>(count), 0) == SQLITE_OK)
            bytes = std::move(read);
    }
    // A failed open may still leave methods to close with.
    if (file->pMethods)
        file->pMethods->xClose(file);
    // Freed after xClose, because the file layer may keep the pointer to the name for as long as
    // the file is open.
    sqlite3_free_filename(name);
    return bytes;
}

Result<std::unique_ptr<SQLiteDatabase>> SQLiteDatabase::open(const std::string& path) {
    sqlite3* handle = nullptr;
    int result = sqlite3_open_v2(uriFor(path).c_str(), &handle,
                                 SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    if (result != SQLITE_OK || !handle) {
        // SQLite usually supplies a handle even when opening fails; it holds the error details and
        // must still be closed. Without one, the result code is all there is to report.
        std::string message = handle ? sqlite3_errmsg(handle) : "code " + std::to_string(result);
        int code = handle ? sqlite3_extended_errcode(handle) : result;
        int systemErrno = handle ? sqlite3_system_errno(handle) : 0;
        if (handle)
            sqlite3_close_v2(handle);
        return failed("open", message, code, systemErrno);
    }
    sqlite3_busy_timeout(handle, busyTimeoutMilliseconds);
    sqlite3_exec(handle, "PRAGMA query_only = 1;", nullptr, nullptr, nullptr);
    return std::unique_ptr<SQLiteDatabase>(new SQLiteDatabase(handle));
}

SQLiteDatabase::~SQLiteDatabase() {
    if (m_handle)
        sqlite3_close_v2(m_handle);
}

Result<void> SQLiteDatabase::each(const std::string& sql, const std::vector<Value>& params,
                                  const std::function<bool(const Row&)>& visit) {
    if (!m_handle)
        return failed("prepare", "database is closed", SQLITE_ERROR);
    sqlite3_stmt* statement = nullptr;
    int result = sqlite3_prepare_v2(m_handle, sql.c_str(), -1, &statement, nullptr);
    // Text without a statement, such as a lone comment, gives SQLITE_OK with a null statement and
    // is reported as a failure too; sqlite3_finalize accepts null.
    if (result != SQLITE_OK || !statement) {
        std::string message =
            std::string(sqlite3_errmsg(m_handle)) + " \u2014 in: " + prefixCharacters(sql, 160);
        int code = sqlite3_extended_errcode(m_handle);
        sqlite3_finalize(statement);
        return failed("prepare", message, code);
    }
    for (size_t i = 0; i < params.size(); ++i) {
        // SQLite numbers parameters from 1, so params[0] fills the first placeholder.
        // SQLITE_TRANSIENT makes SQLite take its own copy of a text.
        int number = static_cast<int>(i + 1);
        const auto& value = params[i].value;
        if (const auto* integer = std::get_if<int64_t>(&value))
            sqlite3_bind_int64(statement, number, *integer);
        else if (const auto* text = std::get_if<std::string>(&value))
            sqlite3_bind_text(statement, number, text->c_str(), -1, SQLITE_TRANSIENT);
        else
            sqlite3_bind_null(statement, number);
    }
    // Names are resolved once, before the first step. The row below refers to this map, so the map
    // must outlive the loop. When two columns share a name, the later one wins.
    std::map<std::string, int, std::less<>> columns;
    int count = sqlite3_column_count(statement);
    for (int i = 0; i < count; ++i)
        if (const char* name = sqlite3_column_name(statement, i))
            columns[name] = i;

    Row row(statement, columns);
    for (;;) {
        result = sqlite3_step(statement);
        if (result != SQLITE_ROW)
            break;
        bool more = false;
        // The statement is finalized before the exception travels on, since nothing else would
        // release it.
        try {
            more = visit(row);
        } catch (...) {
            sqlite3_finalize(statement);
            throw;
        }
        if (!more) {
            sqlite3_finalize(statement);
            return {};
        }
    }
    if (result != SQLITE_DONE) {
        std::string message = sqlite3_errmsg(m_handle);
        int code = sqlite3_extended_errcode(m_handle);
        int systemErrno = sqlite3_system_errno(m_handle);
        sqlite3_finalize(statement);
        return failed("step", message, code, systemErrno);
    }
    sqlite3_finalize(statement);
    return {};
}

Result<std::vector<std::string>> SQLiteDatabase::columns(const std::string& table) {
    return query<std::string>("PRAGMA table_info(" + table + ");", {},
                              [](const Row& row) { return row.string("name"); });
}

bool SQLiteDatabase::hasColumn(const std::string& column, const std::string& table) {
    auto names = columns(table);
    if (!names)
        return false;
    for (const auto& name : *names)
        if (name == column)
            return true;
    return false;
}

// The function object moves to the heap and goes to SQLite as user data; the captureless lambdas
// are the C callbacks that call and delete it. It lives until the connection closes or the
// function is replaced. SQLITE_DIRECTONLY keeps views and triggers stored in the file from calling
// it.
Result<void> SQLiteDatabase::defineTextFunction(const std::string& name, TextFunction function) {
    auto call = [](sqlite3_context* context, int, sqlite3_value** arguments) {
        auto* fn = static_cast<TextFunction*>(sqlite3_user_data(context));
        std::optional<std::span<const uint8_t>> bytes;
        // NULL reaches the function as an absent value and a zero-length value as an empty span;
        // SQLite may return a null pointer for the latter.
        if (sqlite3_value_type(arguments[0]) != SQLITE_NULL) {
            const void* blob = sqlite3_value_blob(arguments[0]);
            int size = sqlite3_value_bytes(arguments[0]);
            bytes = size > 0 && blob ? std::span<const uint8_t>(static_cast<const uint8_t*>(blob),
                                                                static_cast<size_t>(size))
                                     : std::span<const uint8_t>();
        }
        std::optional<std::string> text;
        // An exception must not pass through SQLite's C frames, so it becomes an error of the
        // running statement.
        try {
            text = (*fn)(bytes);
        } catch (...) {
            sqlite3_result_error(context, "text function failed", -1);
            return;
        }
        if (text)
            sqlite3_result_text(context, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
        else
            sqlite3_result_null(context);
    };
    auto destroy = [](void* fn) { delete static_cast<TextFunction*>(fn); };
    auto* owned = new TextFunction(std::move(function));
    // On failure SQLite calls `destroy` itself.
    int result = sqlite3_create_function_v2(m_handle, name.c_str(), 1,
                                            SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY, owned,
                                            call, nullptr, nullptr, destroy);
    if (result != SQLITE_OK)
        return failed("prepare", sqlite3_errmsg(m_handle), sqlite3_extended_errcode(m_handle));
    return {};
}

std::optional<int> SQLiteDatabase::Row::index(std::string_view column) const {
    auto it = m_columns.find(column);
    if (it == m_columns.end())
        return std::nullopt;
    return it->second;
}

std::optional<std::string> SQLiteDatabase::Row::string(std::string_view column) const {
    auto i = index(column);
    if (!i || sqlite3_column_type(m_statement, *i) == SQLITE_NULL)
        return std::nullopt;
    // The text is fetched before its length, because the fetch may convert the value and change
    // the byte count. Using the length keeps text with embedded zeros whole.
    const unsigned char* text = sqlite3_column_text(m_statement, *i);
    if (!text)
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<size_t>(sqlite3_column_bytes(m_statement, *i)));
}

std::optional<int64_t> SQLiteDatabase::Row::integer(std::string_view column) const {
    auto i = index(column);
    if (!i || sqlite3_column_type(m_statement, *i) == SQLITE_NULL)
        return std::nullopt;
    // SQLite converts other types: the text "12abc" reads as 12, and text without a leading number
    // as 0.
    return sqlite3_column_int64(m_statement, *i);
}

std::optional<std::vector<uint8_t>> SQLiteDatabase::Row::data(std::string_view column) const {
    auto i = index(column);
    if (!i || sqlite3_column_type(m_statement, *i) == SQLITE_NULL)
        return std::nullopt;
    const void* blob = sqlite3_column_blob(m_statement, *i);
    int size = sqlite3_column_bytes(m_statement, *i);
    if (!blob || size <= 0)
        return std::nullopt;
    const auto* bytes = static_cast<const uint8_t*>(blob);
    return std::vector<uint8_t>(bytes, bytes + size);
}

std::unique_ptr<SQLiteDatabase> SQLiteDatabase::openIfPresent(const std::string& path) {
    std::error_code error;
    // The error_code overload reports a failed lookup as false instead of throwing.
    if (!std::filesystem::is_regular_file(path, error))
        return nullptr;
    auto db = open(path);
    return db ? std::move(*db) : nullptr;
}

} // namespace quorvel
