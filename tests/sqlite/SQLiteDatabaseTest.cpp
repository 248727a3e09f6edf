/*
 * Exercises the read-only SQLite layer against real files in temporary directories: opening, typed
 * column reads, binding, row visiting, schema probes, text functions and the mapping from SQLite
 * codes to error kinds. The fixture writes a three-row table through SQLite's own API before each
 * of its tests, which then read it through a new connection from opened(). Expected values such as
 * a count of 3 rest on those rows, so a change to them reaches many tests. Tests unwrap the
 * results they rely on with must(); tests about failures keep the result and inspect its error.
 */
#include "sqlite/SQLiteDatabase.h"

#include "sqlite/SQLiteFailure.h"
#include "support/ResultValue.h"
#include "support/TempDirectory.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <sqlite3.h>

namespace quorvel {
namespace {

using test::must;
using test::TempDirectory;
using Value = SQLiteDatabase::Value;
using Row = SQLiteDatabase::Row;

// Tests build their files with SQLite directly; the layer under test can only read.
void makeDatabase(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    // ASSERT_EQ returns from this helper alone, so the helper has to return void and the calling
    // test goes on after a failure here.
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

class SQLiteDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Row 2 has a zero-length blob and row 3 a NULL one, so tests can tell whether a reader
        // keeps empty and absent apart. Row 2 also supplies the NULL name.
        makeDatabase(path, "CREATE TABLE t (id INTEGER, name TEXT, body BLOB);"
                           "INSERT INTO t VALUES (1, 'one', x'0102'), (2, NULL, x''), (3, 'three', NULL);");
    }
    // Declared before path, whose initializer calls dir.file(); members are initialized in
    // declaration order.
    TempDirectory dir;
    std::string path = dir.file("test.db");
    std::unique_ptr<SQLiteDatabase> opened() { return must(SQLiteDatabase::open(path)); }
};

TEST(SQLiteDatabaseURI, PercentEncodesEverythingOutsideThePathCharactersAndAppendsReadOnlyMode) {
    // Encoding works byte by byte: the two UTF-8 bytes C3 A9 become %C3%A9. A literal percent sign
    // becomes %25, so that decoding gives back the original name, and the last case lists
    // punctuation that must pass through unchanged.
    struct Case {
        const char* path;
        const char* uri;
    } cases[] = {
        {"/a/b.db", "file:/a/b.db?mode=ro"},
        {"/my dir/#1?.db", "file:/my%20dir/%231%3F.db?mode=ro"},
        {"/x/caf\xC3\xA9%.db", "file:/x/caf%C3%A9%25.db?mode=ro"},
        {"/k/@!$&'()*+,-.:;=_~", "file:/k/@!$&'()*+,-.:;=_~?mode=ro"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SQLiteDatabase::uriFor(c.path), c.uri) << c.path;
}

TEST(SQLiteDatabaseOpen, OpensPathsWithBlanksHashesAndQuestionMarks) {
    TempDirectory dir;
    // Left unescaped in a URI, '#' would start a fragment and '?' the parameters, and SQLite would
    // look for a file with a shorter name.
    std::string path = dir.file("odd name #2?.db");
    makeDatabase(path, "CREATE TABLE t (x); INSERT INTO t VALUES (7);");
    auto db = must(SQLiteDatabase::open(path));
    auto rows =
        must(db->query<int64_t>("SELECT x FROM t;", {}, [](const Row& row) { return row.integer("x"); }));
    EXPECT_EQ(rows, std::vector<int64_t>{7});
}

TEST(SQLiteDatabaseOpen, AMissingFileIsNotFoundAndCarriesSQLitesCode) {
    TempDirectory dir;
    // Read-only mode does not create a file, so opening an absent one fails here and leaves
    // nothing behind.
    auto db = SQLiteDatabase::open(dir.file("absent.db"));
    ASSERT_FALSE(db);
    // rfind with position 0 can match only at the start, which makes this a prefix check; the rest
    // of the text is left open.
    EXPECT_EQ(db.error().description().rfind("sqlite open failed: ", 0), 0u) << db.error().description();
    EXPECT_EQ(db.error().kind(), Error::Kind::notFound);
    EXPECT_EQ(db.error().code().category(), sqliteCategory());
    EXPECT_EQ(sqliteCodeOf(db.error()), SQLITE_CANTOPEN);
    EXPECT_EQ(db.error().code().message(), sqlite3_errstr(SQLITE_CANTOPEN));
    // openIfPresent reports the same absence as a null pointer, so a caller that can do without
    // the file has no error to examine.
    EXPECT_EQ(SQLiteDatabase::openIfPresent(dir.file("absent.db")), nullptr);
}

TEST_F(SQLiteDatabaseTest, ReadsColumnsByNameWithAbsentForNullEmptyBlobAndUnknownNames) {
    auto db = opened();
    struct Read {
        std::optional<int64_t> id;
        std::optional<std::string> idText, name;
        std::optional<std::vector<uint8_t>> body;
        std::optional<std::string> unknown;
    };
    auto rows = must(db->query<Read>("SELECT id, name, body FROM t ORDER BY id;", {}, [](const Row& row) {
        // The braces fill Read by position, so these calls must stay in the order of its fields.
        // Column id is read twice to show that an integer can also be had as text.
        return Read{row.integer("id"), row.string("id"), row.string("name"), row.data("body"),
                    row.string("nope")};
    }));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].idText, "1");
    EXPECT_EQ(rows[0].body, (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(rows[1].name, std::nullopt);
    EXPECT_EQ(rows[1].body, std::nullopt) << "a zero-length blob reads as absent";
    EXPECT_EQ(rows[2].body, std::nullopt);
    EXPECT_EQ(rows[0].unknown, std::nullopt);
}

TEST_F(SQLiteDatabaseTest, TheLaterOfTwoColumnsWithOneNameWins) {
    auto db = opened();
    // Row 1 gives 'one' for the first v and 'later' for the second, so the result shows which
    // column the name lookup picks.
    auto rows = must(db->query<std::string>("SELECT name AS v, 'later' AS v FROM t WHERE id = 1;", {},
                                            [](const Row& row) { return row.string("v"); }));
    EXPECT_EQ(rows, std::vector<std::string>{"later"});
}

TEST_F(SQLiteDatabaseTest, BindsIntegersTextsAndNullsInOrderAndLeavesMissingParametersNull) {
    auto db = opened();
    // In SQL, joining NULL with || makes the whole text NULL, so COALESCE turns the two nulls into
    // visible words. ?3 is bound to null explicitly, while ?4 has no value in the list at all;
    // both must read as NULL.
    auto rows = must(db->query<std::string>(
        "SELECT ?1 || '|' || ?2 || '|' || COALESCE(?3, 'null') || '|' || COALESCE(?4, 'unbound') AS v;",
        {Value::integer(-5), Value::text("caf\xC3\xA9"), Value::null()},
        [](const Row& row) { return row.string("v"); }));
    EXPECT_EQ(rows, std::vector<std::string>{"-5|caf\xC3\xA9|null|unbound"});

    // One placeholder gets two values. The first, 3, is used and the surplus 1 is ignored without
    // an error.
    auto extra =
        must(db->query<int64_t>("SELECT id FROM t WHERE id = ?;", {Value::integer(3), Value::integer(1)},
                                [](const Row& row) { return row.integer("id"); }));
    EXPECT_EQ(extra, std::vector<int64_t>{3});
}

TEST_F(SQLiteDatabaseTest, RowsTheMappingRejectsAreSkipped) {
    auto db = opened();
    // A mapping that returns nothing drops its row but does not fail the query, so rejecting all
    // three rows gives an empty list and not an error.
    auto none = must(
        db->query<int64_t>("SELECT id FROM t;", {}, [](const Row&) { return std::optional<int64_t>(); }));
    EXPECT_TRUE(none.empty());
    auto odd = must(
        db->query<int64_t>("SELECT id FROM t ORDER BY id;", {}, [](const Row& row) -> std::optional<int64_t> {
            auto id = row.integer("id");
            // For ids 1, 2 and 3 the remainders are 1, 0 and 1, so row 2 is dropped. Dereferencing
            // id is fine because no row of the fixture has a NULL id.
            return *id % 2 ? id : std::nullopt;
        }));
    EXPECT_EQ(odd, (std::vector<int64_t>{1, 3}));
}

TEST_F(SQLiteDatabaseTest, EachStopsWhereTheVisitorSaysAndLeavesTheConnectionUsable) {
    auto db = opened();
    std::vector<int64_t> seen;
    must(db->each("SELECT id FROM t ORDER BY id;", {}, [&](const Row& row) {
        seen.push_back(*row.integer("id"));
        // True asks for the next row. After id 1 the size is 1 and the visit goes on; after id 2
        // it is 2, the comparison is false, and id 3 is not visited.
        return seen.size() < 2;
    }));
    EXPECT_EQ(seen, (std::vector<int64_t>{1, 2}));
    // A full read afterwards shows that the statement abandoned midway does not get in the way of
    // later ones.
    auto all =
        must(db->query<int64_t>("SELECT id FROM t;", {}, [](const Row& row) { return row.integer("id"); }));
    EXPECT_EQ(all.size(), 3u);
}

TEST_F(SQLiteDatabaseTest, AStatementThatDoesNotCompileNamesAtMost160CharactersOfIt) {
    auto db = opened();
    // The text before the padding is 35 characters long, so the 160-character cut falls inside the
    // 300 blanks and the end of the statement must be missing from the message. Blanks keep the
    // SQL well formed, which leaves the unknown column as its one error.
    std::string sql = "SELECT no_such_column FROM t WHERE " + std::string(300, ' ') + "1 = 1;";
    auto rows = db->query<int64_t>(sql, {}, [](const Row&) { return std::optional<int64_t>(1); });
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().description(),
              "sqlite prepare failed: no such column: no_such_column \u2014 in: " + sql.substr(0, 160));
    EXPECT_EQ(rows.error().kind(), Error::Kind::storage);
    EXPECT_EQ(sqliteCodeOf(rows.error()), SQLITE_ERROR);
}

TEST_F(SQLiteDatabaseTest, WritesAreRefused) {
    auto db = opened();
    auto written = db->query<int64_t>("INSERT INTO t VALUES (4, 'four', NULL);", {},
                                      [](const Row&) { return std::optional<int64_t>(); });
    ASSERT_FALSE(written) << "wrote to a read-only connection";
    EXPECT_EQ(written.error().kind(), Error::Kind::refused) << written.error().description();
    // SQLite keeps the primary code in the low byte of an extended one, so the mask accepts plain
    // SQLITE_READONLY and its extended variants.
    EXPECT_EQ(sqliteCodeOf(written.error()) & 0xff, SQLITE_READONLY);
    // Counting again shows that the refused insert left the three rows as they were and that the
    // connection still answers.
    auto count = must(db->query<int64_t>("SELECT COUNT(*) AS n FROM t;", {},
                                         [](const Row& row) { return row.integer("n"); }));
    EXPECT_EQ(count, std::vector<int64_t>{3});
}

TEST_F(SQLiteDatabaseTest, WhatTheVisitorThrowsPassesThroughAndTheConnectionStaysUsable) {
    auto db = opened();
    // The lambda needs its explicit bool: a body that only throws would be deduced as void, which
    // does not fit a visitor that says whether to go on.
    EXPECT_THROW(
        (void)db->each("SELECT id FROM t;", {}, [](const Row&) -> bool { throw std::logic_error("x"); }),
        std::logic_error);
    EXPECT_EQ(must(db->query<int64_t>("SELECT COUNT(*) AS n FROM t;", {},
                                      [](const Row& row) { return row.integer("n"); })),
              std::vector<int64_t>{3});
}

TEST_F(SQLiteDatabaseTest, HasColumnIsExactAndFalseForAMissingTable) {
    auto db = opened();
    EXPECT_TRUE(db->hasColumn("name", "t"));
    // SQLite itself ignores case when it resolves column names, but this probe compares exactly,
    // so "Name" does not match the column name.
    EXPECT_FALSE(db->hasColumn("Name", "t"));
    EXPECT_FALSE(db->hasColumn("name", "missing"));
}

TEST(SQLiteDatabaseFailure, AFileThatIsNotADatabaseFailsItsStatementsAndItsColumnProbe) {
    TempDirectory dir;
    test::writeWholeFile(dir.file("garbage.db"), std::string(8192, 'x'));
    // SQLite does not read the header until a statement needs it, so opening succeeds even on 8192
    // bytes of 'x' and the failure appears with the first use.
    auto db = must(SQLiteDatabase::open(dir.file("garbage.db")));
    // The probe has no way to report an error, so false can mean an unreadable file as well as a
    // missing column. columns() tells the two apart.
    EXPECT_FALSE(db->hasColumn("x", "t"));
    auto columns = db->columns("t");
    ASSERT_FALSE(columns) << "read the columns of a file that is not a database";
    EXPECT_EQ(columns.error().kind(), Error::Kind::storage) << columns.error().description();
    EXPECT_EQ(sqliteCodeOf(columns.error()), SQLITE_NOTADB);
    EXPECT_TRUE(isDamagedFileFailure(columns.error()));
}

TEST(SQLiteDatabaseFailure, TheKindFollowsSQLitesCodeAndTheSystemsErrorOnlyForAFileThatCannotOpen) {
    struct Case {
        int code;
        int systemErrno;
        Error::Kind kind;
        bool damaged;
    } cases[] = {
        {SQLITE_BUSY, 0, Error::Kind::unavailable, false},
        {SQLITE_LOCKED_SHAREDCACHE, 0, Error::Kind::unavailable, false},
        {SQLITE_READONLY_DBMOVED, 0, Error::Kind::refused, false},
        {SQLITE_PERM, 0, Error::Kind::refused, false},
        {SQLITE_CANTOPEN, ENOENT, Error::Kind::notFound, false},
        {SQLITE_CANTOPEN, EACCES, Error::Kind::refused, false},
        {SQLITE_CANTOPEN, EIO, Error::Kind::storage, false},
        {SQLITE_CANTOPEN, 0, Error::Kind::storage, false},
        // The system's error says nothing of the kind of a failure that is not an open.
        {SQLITE_IOERR_READ, ENOENT, Error::Kind::storage, false},
        {SQLITE_FULL, 0, Error::Kind::storage, false},
        {SQLITE_CORRUPT_VTAB, 0, Error::Kind::storage, true},
        {SQLITE_NOTADB, 0, Error::Kind::storage, true},
    };
    for (const auto& c : cases) {
        // An extended code takes the kind of its primary code, as SQLITE_LOCKED_SHAREDCACHE does,
        // yet sqliteCodeOf must return it in full. With SQLITE_CANTOPEN the errno decides: ENOENT
        // gives notFound, EACCES refused, and EIO or 0 storage.
        Error error = sqliteFailure(c.code, c.systemErrno, "text");
        EXPECT_EQ(error.kind(), c.kind) << c.code << "/" << c.systemErrno;
        EXPECT_EQ(sqliteCodeOf(error), c.code);
        EXPECT_EQ(isDamagedFileFailure(error), c.damaged) << c.code;
        EXPECT_EQ(error.description(), "text");
    }
    // Another category's code with the same number is no SQLite code.
    Error system = Error::fromErrno(SQLITE_CORRUPT, "reading");
    // Zero is also SQLITE_OK, so it cannot be mistaken for the code of a SQLite failure.
    EXPECT_EQ(sqliteCodeOf(system), 0);
    EXPECT_FALSE(isDamagedFileFailure(system));
}

TEST_F(SQLiteDatabaseTest, TextFunctionsSeeTheBytesOfTheirArgument) {
    auto db = opened();
    // NULL arrives as an absent span and an empty blob as a span of size 0. Returning nothing
    // yields SQL NULL, which the COALESCE in the query below makes visible.
    must(db->defineTextFunction(
        "describe", [](std::optional<std::span<const uint8_t>> bytes) -> std::optional<std::string> {
            if (!bytes)
                return std::nullopt;
            return std::to_string(bytes->size()) + " bytes";
        }));
    auto rows =
        must(db->query<std::string>("SELECT COALESCE(describe(body), 'null') AS v FROM t ORDER BY id;", {},
                                    [](const Row& row) { return row.string("v"); }));
    // Row 2 gives "0 bytes" here although row.data() reads the same blob as absent: the function's
    // argument keeps a distinction that the column reader drops.
    EXPECT_EQ(rows, (std::vector<std::string>{"2 bytes", "0 bytes", "null"}));
}

} // namespace
} // namespace quorvel
