/*
 * Exercises the writing connection: prepared statements that are bound, run and used again,
 * transactions that commit or roll back, and the cause and kind given to failures. Each test works
 * on files in its own temporary directory. Where it matters what was stored, the test reads it
 * back, once through the separate read-only layer after the writer has closed.
 */
#include "sqlite/WritableSQLiteDatabase.h"

#include "sqlite/SQLiteDatabase.h"
#include "sqlite/SQLiteFailure.h"
#include "support/ResultValue.h"
#include "support/TempDirectory.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdexcept>

namespace quorvel {
namespace {

using test::must;
using test::TempDirectory;
using Cause = WritableSQLiteDatabase::Cause;

// An aggregate without GROUP BY yields one row even for an empty table, so step() must report a
// row; the text is absent when there are no ids.
std::optional<std::string> idsIn(WritableSQLiteDatabase& db) {
    auto count = must(db.prepare("SELECT group_concat(id) FROM t;"));
    EXPECT_TRUE(must(count.step()));
    return count.text(0);
}

TEST(WritableSQLiteDatabase, WritesEveryKindOfValueAndReusesItsStatements) {
    TempDirectory dir;
    {
        // Opening creates the missing file. The inner scope ends the statements first and then the
        // connection, so the reader below meets a file with no open writer.
        auto db = must(WritableSQLiteDatabase::open(dir.file("new.db"), 100));
        must(db->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, body BLOB);"));
        auto insert = must(db->prepare("INSERT INTO t (id, name, body) VALUES (?1, ?2, ?3);"));
        // Parameters count from 1, while text(0) below counts columns from 0. ?3 is left unbound
        // here, so the body of row 1 is NULL.
        must(insert.bind(1, int64_t{1}).bind(2, std::optional<std::string>("one")).run());
        EXPECT_EQ(db->lastInsertId(), 1);
        // The same statement runs again with no explicit reset. bindAll assigns by position, and
        // std::monostate stands for NULL.
        must(insert.bindAll({int64_t{2}, std::monostate{}, std::vector<uint8_t>{7, 0, 9}}).run());
        auto read = must(db->prepare("SELECT name FROM t ORDER BY id;"));
        ASSERT_TRUE(must(read.step()));
        EXPECT_EQ(read.text(0), "one");
        ASSERT_TRUE(must(read.step()));
        EXPECT_EQ(read.text(0), std::nullopt);
        EXPECT_FALSE(must(read.step()));
    }
    // What it wrote is there for a reader of the file; a bound blob keeps its zero byte.
    auto reader = must(SQLiteDatabase::open(dir.file("new.db")));
    auto bodies = must(
        reader->query<std::vector<uint8_t>>("SELECT body FROM t WHERE id = 2;", {},
                                            [](const SQLiteDatabase::Row& row) { return row.data("body"); }));
    EXPECT_EQ(bodies, (std::vector<std::vector<uint8_t>>{{7, 0, 9}}));
}

TEST(WritableSQLiteDatabase, AFailedTransactionLeavesNothingAndTheStatementRunsAgain) {
    TempDirectory dir;
    auto db = must(WritableSQLiteDatabase::open(dir.file("t.db"), 100));
    must(db->execute("CREATE TABLE t (id INTEGER PRIMARY KEY);"));
    auto insert = must(db->prepare("INSERT INTO t (id) VALUES (?1);"));
    auto failed = db->transaction([&]() -> Result<void> {
        must(insert.bind(1, int64_t{1}).run());
        // The second insert of key 1 breaks the primary key. Returning that failure makes the
        // transaction roll back, which also undoes the first insert, although it had succeeded.
        return insert.bind(1, int64_t{1}).run();
    });
    ASSERT_FALSE(failed) << "a second row with the same key was written";
    EXPECT_EQ(WritableSQLiteDatabase::causeOf(failed.error()), Cause::constraint)
        << failed.error().description();
    EXPECT_EQ(failed.error().description().rfind("could not run a statement: ", 0), 0u);

    // Work that throws is rolled back too, and what it threw reaches the caller.
    EXPECT_THROW((void)db->transaction([&]() -> Result<void> {
        // This reuses the statement whose last run failed, so a failed run must not leave it
        // stuck.
        must(insert.bind(1, int64_t{3}).run());
        throw std::logic_error("stopped");
    }),
                 std::logic_error);

    must(db->transaction([&] { return insert.bind(1, int64_t{2}).run(); }));
    // Just "2" shows that neither row 1 from the failed transaction nor row 3 from the throwing
    // one survived.
    EXPECT_EQ(idsIn(*db), "2");
}

TEST(WritableSQLiteDatabase, FailuresSayWhatTheyMeanForTheFileAndTheirKind) {
    TempDirectory dir;
    struct Outcome {
        Cause cause;
        Error::Kind kind;
        // Lets one EXPECT_EQ compare cause and kind together.
        bool operator==(const Outcome&) const = default;
    };
    auto outcomeOf = [](const Error& error) {
        EXPECT_EQ(error.code().category(), sqliteCategory()) << error.description();
        return Outcome{WritableSQLiteDatabase::causeOf(error), error.kind()};
    };
    test::writeWholeFile(dir.file("garbage.db"), std::string(8192, 'z'));
    auto garbage = must(WritableSQLiteDatabase::open(dir.file("garbage.db"), 100));
    auto notADatabase = garbage->execute("SELECT 1 FROM t;");
    ASSERT_FALSE(notADatabase);
    EXPECT_EQ(outcomeOf(notADatabase.error()), (Outcome{Cause::unusableFile, Error::Kind::storage}));

    // SQLite can create a file but not its folder. The cause is the same as for the garbage file,
    // and the kind tells the two apart.
    auto missingFolder = WritableSQLiteDatabase::open(dir.file("missing/folder.db"), 100);
    ASSERT_FALSE(missingFolder);
    EXPECT_EQ(outcomeOf(missingFolder.error()), (Outcome{Cause::unusableFile, Error::Kind::notFound}));

    auto db = must(WritableSQLiteDatabase::open(dir.file("t.db"), 100));
    auto unknownTable = db->prepare("SELECT nothing FROM nowhere;");
    ASSERT_FALSE(unknownTable);
    EXPECT_EQ(outcomeOf(unknownTable.error()), (Outcome{Cause::other, Error::Kind::storage}));

    // Held by another connection beyond the busy timeout: it may work later.
    auto other = must(WritableSQLiteDatabase::open(dir.file("t.db"), 0));
    // BEGIN IMMEDIATE takes the write lock at once, without waiting for a first write, so the next
    // attempt on db is certain to collide.
    must(other->execute("BEGIN IMMEDIATE;"));
    auto busy = db->execute("BEGIN IMMEDIATE;");
    ASSERT_FALSE(busy);
    EXPECT_EQ(outcomeOf(busy.error()), (Outcome{Cause::busy, Error::Kind::unavailable}));

    EXPECT_EQ(WritableSQLiteDatabase::causeOf(Error::fromErrno(SQLITE_FULL, "writing")), Cause::other)
        << "only a failure of this layer has a cause";
}

} // namespace
} // namespace quorvel
