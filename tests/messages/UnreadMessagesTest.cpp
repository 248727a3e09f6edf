#include "messages/UnreadMessages.h"

#include "sqlite/SQLiteDatabase.h"
#include "support/ResultValue.h"
#include "support/TempDirectory.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace quorvel {
namespace {

using Counts = std::unordered_map<int64_t, int64_t>;

// Another connection's writes, committed.
void write(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

TEST(UnreadMessages, ARefreshThatFailsLeavesWhatWasKnownAndTheNextOneTriesAgain) {
    test::TempDirectory dir;
    std::string path = dir.file("chat.db");
    write(path, "CREATE TABLE message (ROWID INTEGER PRIMARY KEY, is_read, is_from_me, item_type);"
                "CREATE TABLE chat_message_join (chat_id, message_id);"
                "INSERT INTO message VALUES (1, 0, 0, 0); INSERT INTO chat_message_join VALUES (7, 1);");
    auto db = test::must(SQLiteDatabase::open(path));
    UnreadMessages unread;
    test::must(unread.refresh(*db));
    EXPECT_EQ(unread.counts({7}), (Counts{{7, 1}}));

    // A new unread message whose conversation cannot be looked up.
    write(path, "INSERT INTO message VALUES (2, 0, 0, 0); DROP TABLE chat_message_join;");
    EXPECT_FALSE(unread.refresh(*db).ok());
    EXPECT_EQ(unread.counts({7}), (Counts{{7, 1}}));

    write(path, "CREATE TABLE chat_message_join (chat_id, message_id);"
                "INSERT INTO chat_message_join VALUES (7, 1), (7, 2);");
    test::must(unread.refresh(*db));
    EXPECT_EQ(unread.counts({7}), (Counts{{7, 2}}));
}

} // namespace
} // namespace quorvel
