/*
 * Checks the database writer against the schemas of real Messages databases, and the agent's
 * queries against those schemas and against real database files. Schema tests reduce each database
 * to a map of table and column names and compare the maps; the other writer tests write through
 * the fixture and read back through ChatDatabase. Tests that need the real fixtures skip
 * themselves when the directory is absent, and that check has to come before any call to
 * fixtures(). The exact ids and counts expected of the real files belong to those files.
 */
#include "support/MessagesFixture.h"
#include "support/ResultValue.h"
#include "support/TempDirectory.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <sqlite3.h>

namespace quorvel {
namespace {

using test::MessagesFixture;
using Writer = sample::MessagesDatabaseWriter;
namespace fs = std::filesystem;

// Callers must have checked that the directory exists, since the optional is dereferenced here
// without a test.
std::string fixtures() {
    return *test::realFixturesDirectory();
}

// Table name to column names, read with SQLite itself.
std::map<std::string, std::set<std::string>> tablesOf(const std::string& path) {
    std::map<std::string, std::set<std::string>> out;
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT m.name, p.name FROM sqlite_master m, pragma_table_info(m.name) p "
                       "WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite_%';",
                       -1, &statement, nullptr);
    // Indexing the map creates a table's entry at its first column, and the set makes the order of
    // the columns irrelevant.
    while (sqlite3_step(statement) == SQLITE_ROW)
        out[reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))].insert(
            reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)));
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return out;
}

// Returns void because the ASSERT macros need that. A failed one leaves this helper only, and the
// calling test goes on with whatever stands at the path.
void replaySchema(const std::string& schemaFile, const std::string& path) {
    std::string sql = test::readWholeFile(schemaFile);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

TEST(MessagesDatabaseWriter, EveryTableAndColumnItWritesExistsInTheRealSchemas) {
    if (!test::realFixturesDirectory())
        GTEST_SKIP() << "../shared/fixtures is not beside the source tree";
    MessagesFixture fx;
    auto ours = tablesOf(fx.databasePath());
    ASSERT_TRUE(ours.count("message"));
    for (const char* schema : {"chat-db-schema.sql", "chat-db-schema-macos13.sql"}) {
        test::TempDirectory dir;
        replaySchema(fixtures() + "/" + schema, dir.file("real.db"));
        auto real = tablesOf(dir.file("real.db"));
        // The check goes one way: what the writer creates must exist in the real schema, while
        // real tables and columns that the writer leaves out are fine.
        for (const auto& [table, columns] : ours) {
            ASSERT_TRUE(real.count(table)) << schema << ": " << table;
            for (const auto& column : columns)
                EXPECT_TRUE(real[table].count(column)) << schema << ": " << table << "." << column;
        }
    }
}

TEST(MessagesDatabaseWriter, TheOlderVariantLacksExactlyTheColumnsNewerSystemsAdded) {
    MessagesFixture current;
    MessagesFixture legacy(Writer::Schema::legacy);
    auto a = tablesOf(current.databasePath());
    auto b = tablesOf(legacy.databasePath());
    std::set<std::string> missing;
    for (const auto& [table, columns] : a)
        for (const auto& column : columns)
            if (!b[table].count(column))
                missing.insert(table + "." + column);
    // Compared as a whole set, so a column added to the current variant alone fails here until it
    // is listed or added to the older variant too.
    EXPECT_EQ(missing, (std::set<std::string>{
                           "chat.is_blackholed", "chat.is_filtered", "chat.last_read_message_timestamp",
                           "chat_message_join.message_date", "message.balloon_bundle_id",
                           "message.expressive_send_style_id", "message.is_audio_message", "message.is_spam",
                           "message.payload_data", "message.reply_to_guid", "message.thread_originator_guid",
                           "message.thread_originator_part"}));
    // The older variant has no reply_to_guid column, so a message that needs it must be refused
    // and not written without its reply.
    EXPECT_THROW(legacy.writer().addMessage({.replyToGuid = "x"}), Writer::Error);
}

TEST(MessagesDatabaseWriter, WritesInWALModeAndAppendsToAnExistingDatabase) {
    MessagesFixture fx;
    int64_t chat = fx.addChat("c");
    fx.addText(chat, "one", 1700000000);
    // Has to be checked while the writer is open, since SQLite normally removes the -wal file when
    // the last connection closes.
    EXPECT_TRUE(fs::exists(fx.databasePath() + "-wal"));
    fx.closeWriter();
    // From here on the writer works on a file that already holds a chat and a message, and the
    // chat id from before the reopening must still be valid.
    fx.reopenWriter();
    int64_t attachmentMessage = fx.addText(chat, "two", 1700000001);
    fx.writer().addAttachment(attachmentMessage, {.transferName = "a.png"});
    auto db = fx.openDatabase();
    auto list = test::must(db->messages({.chatGuid = "c", .limit = 10}));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].attachments.size(), 1u);
}

TEST(MessagesDatabaseWriter, ABatchThatFailsLeavesNothingBehind) {
    MessagesFixture fx;
    int64_t chat = fx.addChat("c");
    // The first message is accepted and the second fails on the repeated guid, so the exception
    // comes when the batch already holds a written row.
    EXPECT_THROW(fx.writer().batch([&] {
        fx.writer().addMessage({.guid = "same", .chats = {chat}});
        fx.writer().addMessage({.guid = "same", .chats = {chat}});
    }),
                 Writer::Error);
    // The latest id is 0 when there are no messages, so this shows that the first message was
    // rolled back as well.
    EXPECT_EQ(test::must(fx.openDatabase()->latestMessageId()), 0);
}

// The agent's statements against the tables exactly as macOS creates them.
TEST(RealSchemas, EveryQueryRunsOnTheRealCurrentSchemas) {
    if (!test::realFixturesDirectory())
        GTEST_SKIP() << "../shared/fixtures is not beside the source tree";
    for (const char* schema : {"chat-db-schema.sql", "chat-db-schema-macos13.sql"}) {
        MessagesFixture fx;
        // The writer has to let go of its file before it is removed; the real schema is then
        // created at the same path, where openDatabase looks for it.
        fx.closeWriter();
        fs::remove(fx.databasePath());
        replaySchema(fixtures() + "/" + schema, fx.databasePath());
        auto db = fx.openDatabase();
        EXPECT_EQ(db->screeningSupport(), (ScreeningSupport{true, true, true})) << schema;
        // The filters are filled in so that the statements run with their optional conditions. The
        // tables are empty, so the results prove only that the columns exist and the SQL is
        // accepted.
        EXPECT_TRUE(test::must(db->chats({.limit = 10, .search = std::string("x")}, {{"g", 1}})).empty());
        EXPECT_EQ(test::must(db->chat("g", {})), std::nullopt);
        EXPECT_TRUE(test::must(db->messages({.chatGuid = std::string("g"),
                                             .limit = 10,
                                             .beforeId = 5,
                                             .afterId = 1,
                                             .search = std::string("x")}))
                        .empty());
        EXPECT_EQ(test::must(db->latestMessageId()), 0);
        EXPECT_TRUE(test::must(db->readStates(0, 10)).empty());
        EXPECT_TRUE(test::must(db->handles()).empty());
    }
}

// Real files are read through a snapshot, so that nothing is ever written beside them.
std::unique_ptr<ChatDatabase> openReal(MessagesFixture& fx, const std::string& name) {
    // The setting is changed before the database object is made, so that its first read already
    // goes through the snapshot.
    EXPECT_TRUE(fx.config().mutate([&](Config::Settings& s) { s.useSnapshot = true; }));
    return std::make_unique<ChatDatabase>(fixtures() + "/real/" + name, fx.home(), fx.config(),
                                          fx.supportDirectory());
}

TEST(RealDatabases, AMacOS13DatabaseReadsItsGroupNanosecondDatesAndAttachments) {
    if (!test::realFixturesDirectory())
        GTEST_SKIP() << "../shared/fixtures is not beside the source tree";
    MessagesFixture fx;
    auto db = openReal(fx, "macos13-chat.db");
    auto chats = test::must(db->chats({.limit = 100}, {}));
    ASSERT_FALSE(chats.empty());
    EXPECT_TRUE(std::any_of(chats.begin(), chats.end(), [](const ChatSummary& c) { return c.isGroup; }));
    auto list = test::must(db->messages({.limit = 100}));
    ASSERT_FALSE(list.empty());
    // Apple counts dates from the start of 2001. The comparison is strict, so a date that was read
    // as zero, which falls exactly on that moment, fails too.
    for (const auto& message : list)
        EXPECT_GT(message.date, Date(std::chrono::seconds(ChatDatabase::appleEpochOffset))) << message.id;
    size_t attachments = 0;
    for (const auto& message : list)
        attachments += message.attachments.size();
    EXPECT_EQ(attachments, 2u);
    EXPECT_EQ(test::must(db->latestMessageId()), 1602655);
    for (const auto& message : list)
        EXPECT_TRUE(message.text) << message.id << ": its text is in the attributed body";
    auto found = test::must(db->messages({.limit = 100, .search = std::string("IMESSAGEDB TEST")}));
    ASSERT_EQ(found.size(), 1u) << "found through its attributed body alone";
    EXPECT_EQ(found[0].id, 1602652);
}

TEST(RealDatabases, AnOldDatabaseListsItsConversationsHandlesAndReadStates) {
    if (!test::realFixturesDirectory())
        GTEST_SKIP() << "../shared/fixtures is not beside the source tree";
    MessagesFixture fx;
    auto db = openReal(fx, "macos10-chat.db");
    // Unlike the current schemas, which support all three, this older file has only the first.
    EXPECT_EQ(db->screeningSupport(), (ScreeningSupport{true, false, false}));
    // The limit is well above seven, so the number is that of the conversations in the file and
    // not of a cut-off list.
    EXPECT_EQ(test::must(db->chats({.limit = 100}, {})).size(), 7u);
    EXPECT_FALSE(test::must(db->handles()).empty());
    auto states = test::must(db->readStates(0, 100));
    ASSERT_FALSE(states.empty());
    // Ids must not decrease from one state to the next; equal neighbours would pass this check.
    EXPECT_TRUE(std::is_sorted(states.begin(), states.end(), [](auto& a, auto& b) { return a.id < b.id; }));
}

} // namespace
} // namespace quorvel
