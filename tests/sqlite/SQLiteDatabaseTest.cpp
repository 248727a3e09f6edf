#include "sqlite/SQLiteDatabase.h"

#include "support/TempDirectory.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace quorvel {
namespace {

using test::TempDirectory;
using Value = SQLiteDatabase::Value;
using Row = SQLiteDatabase::Row;

// Tests build their files with SQLite directly; the layer under test can only read.
void makeDatabase(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

class SQLiteDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        makeDatabase(path, "CREATE TABLE t (id INTEGER, name TEXT, body BLOB);"
                           "INSERT INTO t VALUES (1, 'one', x'0102'), (2, NULL, x''), (3, 'three', NULL);");
    }
    TempDirectory dir;
    std::string path = dir.file("test.db");
};

TEST(SQLiteDatabaseURI, PercentEncodesEverythingOutsideThePathCharactersAndAppendsReadOnlyMode) {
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
    std::string path = dir.file("odd name #2?.db");
    makeDatabase(path, "CREATE TABLE t (x); INSERT INTO t VALUES (7);");
    SQLiteDatabase db(path);
    auto rows = db.query<int64_t>("SELECT x FROM t;", {}, [](const Row& row) { return row.integer("x"); });
    EXPECT_EQ(rows, std::vector<int64_t>{7});
}

TEST(SQLiteDatabaseOpen, MissingFileFailsWithAnOpenError) {
    TempDirectory dir;
    try {
        SQLiteDatabase db(dir.file("absent.db"));
        FAIL() << "opened a missing file";
    } catch (const SQLiteDatabase::Error& e) {
        EXPECT_EQ(e.kind(), SQLiteDatabase::Error::Kind::open);
        EXPECT_EQ(std::string(e.what()).rfind("sqlite open failed: ", 0), 0u) << e.what();
        EXPECT_EQ(e.failure().kind(), Error::Kind::notFound);
        EXPECT_EQ(e.failure().description(), e.what());
    }
}

TEST_F(SQLiteDatabaseTest, ReadsColumnsByNameWithAbsentForNullEmptyBlobAndUnknownNames) {
    SQLiteDatabase db(path);
    struct Read {
        std::optional<int64_t> id;
        std::optional<std::string> idText, name;
        std::optional<std::vector<uint8_t>> body;
        std::optional<std::string> unknown;
    };
    auto rows = db.query<Read>("SELECT id, name, body FROM t ORDER BY id;", {}, [](const Row& row) {
        return Read{row.integer("id"), row.string("id"), row.string("name"), row.data("body"),
                    row.string("nope")};
    });
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].idText, "1");
    EXPECT_EQ(rows[0].body, (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(rows[1].name, std::nullopt);
    EXPECT_EQ(rows[1].body, std::nullopt) << "a zero-length blob reads as absent";
    EXPECT_EQ(rows[2].body, std::nullopt);
    EXPECT_EQ(rows[0].unknown, std::nullopt);
}

TEST_F(SQLiteDatabaseTest, TheLaterOfTwoColumnsWithOneNameWins) {
    SQLiteDatabase db(path);
    auto rows = db.query<std::string>("SELECT name AS v, 'later' AS v FROM t WHERE id = 1;", {},
                                      [](const Row& row) { return row.string("v"); });
    EXPECT_EQ(rows, std::vector<std::string>{"later"});
}

TEST_F(SQLiteDatabaseTest, BindsIntegersTextsAndNullsInOrderAndLeavesMissingParametersNull) {
    SQLiteDatabase db(path);
    auto rows = db.query<std::string>(
        "SELECT ?1 || '|' || ?2 || '|' || COALESCE(?3, 'null') || '|' || COALESCE(?4, 'unbound') AS v;",
        {Value::integer(-5), Value::text("caf\xC3\xA9"), Value::null()},
        [](const Row& row) { return row.string("v"); });
    EXPECT_EQ(rows, std::vector<std::string>{"-5|caf\xC3\xA9|null|unbound"});

    auto extra = db.query<int64_t>("SELECT id FROM t WHERE id = ?;", {Value::integer(3), Value::integer(1)},
                                   [](const Row& row) { return row.integer("id"); });
    EXPECT_EQ(extra, std::vector<int64_t>{3});
}

TEST_F(SQLiteDatabaseTest, RowsTheMappingRejectsAreSkipped) {
    SQLiteDatabase db(path);
    auto none =
        db.query<int64_t>("SELECT id FROM t;", {}, [](const Row&) { return std::optional<int64_t>(); });
    EXPECT_TRUE(none.empty());
    auto odd =
        db.query<int64_t>("SELECT id FROM t ORDER BY id;", {}, [](const Row& row) -> std::optional<int64_t> {
            auto id = row.integer("id");
            return *id % 2 ? id : std::nullopt;
        });
    EXPECT_EQ(odd, (std::vector<int64_t>{1, 3}));
}

TEST_F(SQLiteDatabaseTest, EachStopsWhereTheVisitorSaysAndLeavesTheConnectionUsable) {
    SQLiteDatabase db(path);
    std::vector<int64_t> seen;
    db.each("SELECT id FROM t ORDER BY id;", {}, [&](const Row& row) {
        seen.push_back(*row.integer("id"));
        return seen.size() < 2;
    });
    EXPECT_EQ(seen, (std::vector<int64_t>{1, 2}));
    auto all = db.query<int64_t>("SELECT id FROM t;", {}, [](const Row& row) { return row.integer("id"); });
    EXPECT_EQ(all.size(), 3u);
}

TEST_F(SQLiteDatabaseTest, AStatementThatDoesNotCompileNamesAtMost160CharactersOfIt) {
    SQLiteDatabase db(path);
    std::string sql = "SELECT no_such_column FROM t WHERE " + std::string(300, ' ') + "1 = 1;";
    try {
        db.query<int64_t>(sql, {}, [](const Row&) { return std::optional<int64_t>(1); });
        FAIL();
    } catch (const SQLiteDatabase::Error& e) {
        EXPECT_EQ(e.kind(), SQLiteDatabase::Error::Kind::prepare);
        std::string text = e.what();
        EXPECT_EQ(text,
                  "sqlite prepare failed: no such column: no_such_column \u2014 in: " + sql.substr(0, 160));
    }
}

TEST_F(SQLiteDatabaseTest, WritesAreRefused) {
    SQLiteDatabase db(path);
    try {
        db.query<int64_t>("INSERT INTO t VALUES (4, 'four', NULL);", {},
                          [](const Row&) { return std::optional<int64_t>(); });
        ADD_FAILURE() << "wrote to a read-only connection";
    } catch (const SQLiteDatabase::Error& e) {
        EXPECT_EQ(e.failure().kind(), Error::Kind::refused) << e.what();
    }
    auto count = db.query<int64_t>("SELECT COUNT(*) AS n FROM t;", {},
                                   [](const Row& row) { return row.integer("n"); });
    EXPECT_EQ(count, std::vector<int64_t>{3});
}

TEST_F(SQLiteDatabaseTest, HasColumnIsExactAndFalseForAMissingTable) {
    SQLiteDatabase db(path);
    EXPECT_TRUE(db.hasColumn("name", "t"));
    EXPECT_FALSE(db.hasColumn("Name", "t"));
    EXPECT_FALSE(db.hasColumn("name", "missing"));
}

TEST(SQLiteDatabaseFailure, AFileThatIsNotADatabaseFailsItsStatementsAndItsColumnProbe) {
    TempDirectory dir;
    test::writeWholeFile(dir.file("garbage.db"), std::string(8192, 'x'));
    SQLiteDatabase db(dir.file("garbage.db"));
    EXPECT_FALSE(db.hasColumn("x", "t"));
    try {
        db.columns("t");
        ADD_FAILURE() << "read the columns of a file that is not a database";
    } catch (const SQLiteDatabase::Error& e) {
        EXPECT_EQ(e.failure().kind(), Error::Kind::storage) << e.what();
    }
}

TEST_F(SQLiteDatabaseTest, TextFunctionsSeeTheBytesOfTheirArgument) {
    SQLiteDatabase db(path);
    db.defineTextFunction("describe",
                          [](std::optional<std::span<const uint8_t>> bytes) -> std::optional<std::string> {
                              if (!bytes)
                                  return std::nullopt;
                              return std::to_string(bytes->size()) + " bytes";
                          });
    auto rows = db.query<std::string>("SELECT COALESCE(describe(body), 'null') AS v FROM t ORDER BY id;", {},
                                      [](const Row& row) { return row.string("v"); });
    EXPECT_EQ(rows, (std::vector<std::string>{"2 bytes", "0 bytes", "null"}));
}

} // namespace
} // namespace quorvel
