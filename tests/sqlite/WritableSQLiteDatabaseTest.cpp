#include "sqlite/WritableSQLiteDatabase.h"

#include "sqlite/SQLiteDatabase.h"
#include "support/TempDirectory.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using test::TempDirectory;
using Cause = WritableSQLiteDatabase::Cause;

TEST(WritableSQLiteDatabase, WritesEveryKindOfValueAndReusesItsStatements) {
    TempDirectory dir;
    {
        WritableSQLiteDatabase db(dir.file("new.db"), 100);
        db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, body BLOB);");
        auto insert = db.prepare("INSERT INTO t (id, name, body) VALUES (?1, ?2, ?3);");
        insert.bind(1, int64_t{1}).bind(2, std::optional<std::string>("one")).run();
        EXPECT_EQ(db.lastInsertId(), 1);
        insert.bindAll({int64_t{2}, std::monostate{}, std::vector<uint8_t>{7, 0, 9}}).run();
        auto read = db.prepare("SELECT name FROM t ORDER BY id;");
        ASSERT_TRUE(read.step());
        EXPECT_EQ(read.text(0), "one");
        ASSERT_TRUE(read.step());
        EXPECT_EQ(read.text(0), std::nullopt);
        EXPECT_FALSE(read.step());
    }
    // What it wrote is there for a reader of the file; a bound blob keeps its zero byte.
    SQLiteDatabase reader(dir.file("new.db"));
    auto bodies =
        reader.query<std::vector<uint8_t>>("SELECT body FROM t WHERE id = 2;", {},
                                           [](const SQLiteDatabase::Row& row) { return row.data("body"); });
    EXPECT_EQ(bodies, (std::vector<std::vector<uint8_t>>{{7, 0, 9}}));
}

TEST(WritableSQLiteDatabase, AFailedTransactionLeavesNothingAndTheStatementRunsAgain) {
    TempDirectory dir;
    WritableSQLiteDatabase db(dir.file("t.db"), 100);
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY);");
    auto insert = db.prepare("INSERT INTO t (id) VALUES (?1);");
    try {
        db.transaction([&] {
            insert.bind(1, int64_t{1}).run();
            insert.bind(1, int64_t{1}).run();
        });
        FAIL() << "a second row with the same key was written";
    } catch (const WritableSQLiteDatabase::Error& e) {
        EXPECT_EQ(e.cause(), Cause::constraint) << e.what();
    }
    db.transaction([&] { insert.bind(1, int64_t{2}).run(); });
    auto count = db.prepare("SELECT group_concat(id) FROM t;");
    ASSERT_TRUE(count.step());
    EXPECT_EQ(count.text(0), "2");
}

TEST(WritableSQLiteDatabase, FailuresSayWhatTheyMeanForTheFileAndTheirKind) {
    TempDirectory dir;
    struct Outcome {
        Cause cause;
        Error::Kind kind;
        bool operator==(const Outcome&) const = default;
    };
    auto outcomeOf = [](const std::function<void()>& work) -> std::optional<Outcome> {
        try {
            work();
        } catch (const WritableSQLiteDatabase::Error& e) {
            return Outcome{e.cause(), e.failure().kind()};
        }
        return std::nullopt;
    };
    test::writeWholeFile(dir.file("garbage.db"), std::string(8192, 'z'));
    EXPECT_EQ(
        outcomeOf([&] { WritableSQLiteDatabase(dir.file("garbage.db"), 100).execute("SELECT 1 FROM t;"); }),
        (Outcome{Cause::unusableFile, Error::Kind::storage}));
    EXPECT_EQ(outcomeOf([&] { WritableSQLiteDatabase(dir.file("missing/folder.db"), 100); }),
              (Outcome{Cause::unusableFile, Error::Kind::notFound}));
    WritableSQLiteDatabase db(dir.file("t.db"), 100);
    EXPECT_EQ(outcomeOf([&] { db.prepare("SELECT nothing FROM nowhere;"); }),
              (Outcome{Cause::other, Error::Kind::storage}));
}

} // namespace
} // namespace quorvel
