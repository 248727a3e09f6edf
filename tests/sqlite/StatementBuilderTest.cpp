/*
 * Checks the conditions a StatementBuilder collects by running them on a four-row table and
 * comparing the ids that come back, so the cases depend on the rows admitted and not on the
 * wording of the SQL. Each case fills a new builder through its callback, and ids() sends the
 * finished clause and its values as one query.
 */
#include "sqlite/StatementBuilder.h"

#include "support/ResultValue.h"
#include "support/TempDirectory.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <sqlite3.h>

namespace quorvel {
namespace {

using Value = SQLiteDatabase::Value;

class StatementBuilderTest : public ::testing::Test {
protected:
    void SetUp() override {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(raw,
                               "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, kind INTEGER);"
                               "INSERT INTO t VALUES (1, 'one', 0), (2, 'it''s', 1), (3, 'three', 1), "
                               "(4, 'four', 2);",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(raw);
        db = test::must(SQLiteDatabase::open(path));
    }
    // Clause and values must come from the same builder, because the placeholders in the text
    // refer to that builder's values. Sorting by id makes the results comparable whatever order
    // the conditions were added in.
    std::vector<int64_t> ids(const StatementBuilder& statement) {
        return test::must(db->query<int64_t>(
            "SELECT id FROM t " + statement.whereClause() + " ORDER BY id;", statement.params(),
            [](const SQLiteDatabase::Row& row) { return row.integer("id"); }));
    }
    test::TempDirectory dir;
    std::string path = dir.file("t.db");
    std::unique_ptr<SQLiteDatabase> db;
};

TEST_F(StatementBuilderTest, SelectsTheRowsEveryConditionAdmits) {
    struct Case {
        const char* what;
        std::function<void(StatementBuilder&)> build;
        std::vector<int64_t> expected;
    } cases[] = {
        {"no condition", [](StatementBuilder&) {}, {1, 2, 3, 4}},
        {"a quote in a bound text is text",
         [](StatementBuilder& s) { s.require("name = " + s.bind(Value::text("it's"))); },
         {2}},
        {"SQL in a bound text is text",
         [](StatementBuilder& s) { s.require("name = " + s.bind(Value::text("x' OR '1'='1"))); },
         {}},
        {"an OR stays within its condition",
         [](StatementBuilder& s) {
             // Kind 1 admits ids 2 and 3, and the second condition narrows them to 3.
             s.require("kind = " + s.bind(Value::integer(1)));
             s.require("id = 1 OR id = 3");
         },
         {3}},
        {"placeholders count across conditions",
         [](StatementBuilder& s) {
             // The first condition leaves 2, 3 and 4; the second drops 4, whose kind is 2. If its
             // placeholder read the first value again, kind < 1 would leave no row.
             s.require("id > " + s.bind(Value::integer(1)));
             s.require("kind < " + s.bind(Value::integer(2)));
         },
         {2, 3}},
        {"an id list",
         [](StatementBuilder& s) {
             s.requireIn("id", {4, 1});
         },
         {1, 4}},
        {"an empty id list admits nothing", [](StatementBuilder& s) { s.requireIn("id", {}); }, {}},
    };
    for (const auto& c : cases) {
        StatementBuilder statement;
        // For the empty id list the clause has to match nothing: leaving the condition out would
        // return all four rows.
        c.build(statement);
        EXPECT_EQ(ids(statement), c.expected) << c.what;
    }
}

} // namespace
} // namespace quorvel
