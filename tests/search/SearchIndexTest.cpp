// The index only narrows: every search answers exactly as the scan does, in rows and order, whatever state
// the index is in.
#include "search/SearchIndex.h"

#include "support/FullDisk.h"
#include "support/MessagesFixture.h"
#include "support/ResultValue.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

namespace quorvel {
namespace {

using test::MessagesFixture;
using Query = ChatDatabase::MessageQuery;

// Unix time in seconds. SetUp counts up from it, so the first message is dated base + 1, and the
// tests that add messages later start at base + 1000 to stay newer than all of them.
constexpr int64_t base = 1700000000;

// The members are destroyed in reverse order, so the index goes before the database it was given
// by reference, and the database before the fixture that opened it. A new member that refers to
// one of these belongs below it.
struct SearchIndexTest : ::testing::Test {
    MessagesFixture fixture;
    std::unique_ptr<ChatDatabase> database;
    std::unique_ptr<SearchIndex> index;
    int64_t family = 0, work = 0;

    void SetUp() override {
        family = fixture.addChat("family");
        work = fixture.addChat("work");
        auto& w = fixture.writer();
        int64_t t = base;
        auto text = [&](int64_t chat, const std::string& body) { fixture.addText(chat, body, ++t); };
        text(family, "Hello World");
        text(work, "hello there, meeting at noon");
        text(family, "HELLO again");
        // The literal is in two parts because a \x escape takes every hex digit that follows it.
        // Joined up, the B and E of BER would be read as part of the second byte. The lower-case
        // text two lines on is split for the same reason.
        text(work, "\xC3\x9C"
                   "BER alles"); // ÜBER: LIKE folds ASCII only
        text(family, "\xC3\xBC"
                     "ber alles"); // über
        text(work, "100% sure about it");
        text(family, "a_b underscore");
        text(family, "say \"hello\" loudly");
        // Texts only in the attributed body, and a body that says more than the text.
        w.addMessage(
            {.attributedText = "only in the body here", .date = MessagesFixture::at(++t), .chats = {work}});
        w.addMessage({.text = "short",
                      .attributedText = "short and a hidden tail",
                      .date = MessagesFixture::at(++t),
                      .chats = {family}});
        // One message in both conversations.
        w.addMessage(
            {.text = "shared hello note", .date = MessagesFixture::at(++t), .chats = {family, work}});
        // Six of the 40 fillers (0, 7, 14, 21, 28 and 35) also say hello, and odd numbers go to
        // family, even ones to work. Together with the eleven messages above, the database starts
        // with 51.
        for (int i = 0; i < 40; ++i)
            text(i % 2 ? family : work, "filler number " + std::to_string(i) + (i % 7 == 0 ? " hello" : ""));
        database = fixture.openDatabase();
        makeIndex();
    }

    // Leaves an index that has done all the work it can at the moment. Tests that need the state
    // before that build the index by hand instead.
    void makeIndex() {
        // The old index has to go first. With the assignment alone, the new one would be
        // constructed while the old one still had the same file open.
        index.reset();
        index = std::make_unique<SearchIndex>(*database, fixture.config(), fixture.supportDirectory(),
                                              SearchIndex::Options{.batchSize = 7});
        // The database keeps a plain pointer, so it must be given the address of each new index
        // object.
        database->setSearchNarrowing(index.get());
        index->runUntilSettled();
    }

    // Runs one query with or without the narrowing and turns each message into
    // "id/conversation/text". The vector keeps the order of the results, so comparing two of them
    // checks order as well as content. A message without a conversation shows as "-".
    std::vector<std::string> rows(const Query& query, bool withIndex) {
        database->setSearchNarrowing(withIndex ? index.get() : nullptr);
        std::vector<std::string> out;
        for (const auto& m : test::must(database->messages(query)))
            out.push_back(std::to_string(m.id) + "/" + m.chatGuid.value_or("-") + "/" + m.text.value_or(""));
        // The index is put back whatever the caller asked for, so that a scan leaves nothing
        // switched off for later queries.
        database->setSearchNarrowing(index.get());
        return out;
    }

    // Every search on every page shape, the index and the scan side by side.
    void expectSameAnswers(const std::string& when) {
        // The searches cover letter case, spaces inside a match, % and _ alone and between
        // letters, text held only in the body, quotes, searches too short for the index, one of
        // 10000 characters, a byte that is not UTF-8, and a NUL. The string with the NUL needs its
        // length of 6, or it would end at "hel".
        const std::vector<std::string> searches{"hello",
                                                "HELLO",
                                                "llo w",
                                                "\xC3\xBC"
                                                "ber",
                                                "\xC3\x9C"
                                                "BER",
                                                "100%",
                                                "% su",
                                                "a_b",
                                                "_b u",
                                                "h_llo",
                                                "only in the",
                                                "hidden tail",
                                                "\"hello\"",
                                                "nothing holds this",
                                                "%%%",
                                                "___",
                                                "h",
                                                "he",
                                                "filler%hello",
                                                std::string(10000, 'x'),
                                                "bad\xFF"
                                                "text",
                                                std::string("hel\0lo", 6),
                                                "number 3"};
        // Puts the page boundaries inside the data. If the 51 messages have ids 1 to 51, middle is
        // 25, so the shape with middle + 10 asks for those before 35.
        int64_t middle = test::must(database->latestMessageId()) / 2;
        for (const auto& search : searches) {
            // Limits matter here: an index that left out one matching message would let a later
            // one move up into the page, so even a short page shows the loss. The initializers
            // must follow the order in which MessageQuery declares its fields.
            std::vector<Query> shapes{
                {.search = search},
                {.limit = 3, .search = search},
                {.chatGuid = "family", .search = search},
                {.chatGuid = "work", .limit = 2, .beforeId = middle + 10, .search = search},
                {.beforeId = middle, .search = search},
                {.limit = 2, .afterId = middle, .search = search},
                {.chatGuid = "family", .limit = 4, .afterId = 2, .search = search},
            };
            // The scan's rows come first and serve as the expected value. Nothing is written
            // between the two calls, so a difference can only come from the narrowing. Only the
            // first 20 characters of the search are printed, which keeps the 10000-character one
            // readable.
            for (size_t i = 0; i < shapes.size(); ++i)
                EXPECT_EQ(rows(shapes[i], false), rows(shapes[i], true))
                    << when << ": search \"" << search.substr(0, 20) << "\" shape " << i;
        }
    }

    // No value means the index declines and the scan has to answer; an empty list of ids means the
    // index answered and nothing matches. "hello" is long enough to be looked up, so a missing
    // value here comes from the state of the index and not from the search.
    bool serves() { return index->candidates("hello", {}).has_value(); }
};

TEST_F(SearchIndexTest, AnswersAsTheScanDoesAndServesOnceComplete) {
    EXPECT_TRUE(serves());
    EXPECT_EQ(index->progress().state, SearchIndex::State::complete);
    EXPECT_EQ(index->progress().indexed, test::must(database->messageCount()));
    struct stat info {};
    ASSERT_EQ(::stat(index->path().c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also holds. What is left must be read and
    // write for the owner and nothing for anyone else.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The index does narrow: a word no message holds has no candidates at all.
    auto none = index->candidates("nothing holds this", {});
    // Must hold before the ids are looked at, since reading an optional without a value is
    // undefined.
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->ids.empty());
    expectSameAnswers("built");
}

// A search is cut at % and _, and only pieces of at least three characters are kept, the shortest
// a trigram index can look up. "ab%cde_fg" gives ab, cde and fg, of which only cde is long enough.
// A quote inside a piece is doubled, as FTS5 strings require.
TEST_F(SearchIndexTest, MatchExpressionKeepsOnlyLiteralRunsLongEnough) {
    EXPECT_EQ(SearchIndex::matchExpression("hello"), "\"hello\"");
    EXPECT_EQ(SearchIndex::matchExpression("ab%cde_fg"), "\"cde\"");
    EXPECT_EQ(SearchIndex::matchExpression("say \"hi\" now"), "\"say \"\"hi\"\" now\"");
    // No expression means the index cannot help with the search. Here the pieces are missing or
    // too short, the bytes are not valid UTF-8, or a NUL sits in the middle.
    for (const std::string& unusable :
         std::vector<std::string>{"%%%", "ab", "a_b", "bad\xFF", std::string("he\0llo", 6)})
        EXPECT_FALSE(SearchIndex::matchExpression(unusable)) << unusable;
    // A very long piece is shortened. That loses no answers: a message that holds all 10000
    // characters also holds the shorter run, so the expression only lets more candidates through.
    EXPECT_LE(SearchIndex::matchExpression(std::string(10000, 'y'))->size(), 70u);
}

TEST_F(SearchIndexTest, FollowsNewEditedAndDeletedMessages) {
    // New messages are answered at once, before the index has read them.
    fixture.addText(work, "brand new hello", base + 1000);
    fixture.writer().addMessage(
        {.attributedText = "hello from a body", .date = MessagesFixture::at(base + 1001), .chats = {family}});
    expectSameAnswers("new, not yet indexed");
    // One step is enough to read both new messages, as they fit in a batch of seven.
    index->step();
    expectSameAnswers("new, indexed");

    // The edits go both ways: one old message gains hello and the next loses it. An index that
    // kept the old texts would miss the first as a candidate.
    fixture.writer().execute("UPDATE message SET text = 'rewritten to hello' WHERE text = 'a_b underscore';");
    fixture.writer().execute("UPDATE message SET text = 'nothing now' WHERE text = 'Hello World';");
    // Matches only "filler number 7 hello", as the fillers stop at 39.
    fixture.writer().execute("DELETE FROM message WHERE text LIKE 'filler number 7%';");
    fixture.writer().execute(
        "DELETE FROM chat_message_join WHERE message_id NOT IN (SELECT ROWID FROM message);");
    // These messages carry old dates, so the test asks for a full comparison before the step. The
    // next test relies on the step alone.
    index->reconcileNow();
    index->step();
    expectSameAnswers("edited and deleted, reconciled");
    // The 51 messages of SetUp plus two added and one deleted make 52, so the deleted one must
    // have left the index too.
    EXPECT_EQ(index->progress().indexed, test::must(database->messageCount()));
}

TEST_F(SearchIndexTest, AnEditOfARecentMessageIsFollowedAtTheNextTick) {
    // Dated now, in the nanoseconds of today's Macs, and in the seconds of older ones.
    int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    fixture.addText(work, "just sent", now - 60);
    // The date is given raw, as seconds since Apple's epoch of 2001, instead of going through
    // MessagesFixture::at.
    fixture.writer().addMessage({.text = "sent on an older Mac",
                                 .date = now - 120 - ChatDatabase::appleEpochOffset,
                                 .chats = {family}});
    // Both messages must be indexed with their first text before they are edited. Without this
    // step the index would meet them as new ones, and the edit would not be tested.
    index->step();
    fixture.writer().execute(
        "UPDATE message SET text = 'just sent, edited to hello' WHERE text = 'just sent';");
    fixture.writer().execute(
        "UPDATE message SET text = 'older Mac, edited to hello' WHERE text = 'sent on an older Mac';");
    index->step();
    expectSameAnswers("recent messages edited, one tick later");
}

TEST_F(SearchIndexTest, ReplacedDatabaseIsIndexedAnew) {
    // A smaller database put in place of the old one, as a restore from a backup does.
    fixture.closeWriter();
    std::string path = fixture.databasePath();
    std::filesystem::remove(path);
    // The side files go with the database, or SQLite could find a log that belongs to the old file
    // beside the new one.
    std::filesystem::remove(path + "-wal");
    std::filesystem::remove(path + "-shm");
    fixture.reopenWriter();
    // The ids from SetUp belonged to the removed file, so both are taken again from the new one.
    // The ChatDatabase object is not reopened; it lives through the replacement.
    family = fixture.addChat("family");
    work = fixture.addChat("work");
    fixture.addText(family, "hello after the restore", base);
    fixture.addText(work, "other hello text", base + 1);
    // The index still describes the 51 old messages, so it must decline until it has read the new
    // file.
    EXPECT_FALSE(serves());
    expectSameAnswers("replaced, not yet indexed");
    index->runUntilSettled();
    EXPECT_TRUE(serves());
    // Exactly the two new messages: nothing of the old database may remain in the count.
    EXPECT_EQ(index->progress().indexed, 2);
    expectSameAnswers("replaced, indexed");
}

// Changes an index file while no index has it open.
void alter(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    // A failed ASSERT leaves only this function, not the test that called it, which goes on to
    // rebuild the index.
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

TEST_F(SearchIndexTest, BrokenIndexFilesAreRebuiltAndNeverChangeAnswers) {
    // One way to damage the index file. harm receives the path of the file and runs while no index
    // is open.
    struct Case {
        const char* name;
        std::function<void(const std::string&)> harm;
    };
    const std::vector<Case> cases{
        {"deleted",
         [](const std::string& p) {
             for (const char* side : {"", "-wal", "-shm"})
                 std::filesystem::remove(p + side);
         }},
        {"truncated", [](const std::string& p) { std::filesystem::resize_file(p, 1000); }},
        {"garbage", [](const std::string& p) { test::writeWholeFile(p, std::string(8192, 'z')); }},
        // Its stored state, unreadable: a value that is not a number, one out of range, a table of
        // another shape.
        {"highest id x428",
         [](const std::string& p) { alter(p, "UPDATE meta SET value = 'x428' WHERE key = 'highest_id';"); }},
        {"total too large",
         [](const std::string& p) {
             // Twenty digits, more than the 19 of the largest 64-bit integer, so the text is a
             // number that still cannot be read as one.
             alter(p, "UPDATE meta SET value = '99999999999999999999' WHERE key = 'total';");
         }},
        {"source inode empty",
         [](const std::string& p) { alter(p, "UPDATE meta SET value = '' WHERE key = 'source_inode';"); }},
        {"meta without values",
         [](const std::string& p) { alter(p, "DROP TABLE meta; CREATE TABLE meta(key TEXT);"); }},
    };
    // Each round ends with a rebuilt index, so the next case damages a complete file and not the
    // remains of the one before.
    for (const auto& c : cases) {
        index.reset();
        c.harm(fixture.supportDirectory() + "/" + SearchIndex::fileName);
        makeIndex();
        // Giving correct answers is not enough, as the scan alone would do that. The index must
        // also serve again, which shows that the file was rebuilt.
        EXPECT_TRUE(serves()) << c.name;
        EXPECT_EQ(index->progress().indexed, test::must(database->messageCount())) << c.name;
        expectSameAnswers(c.name);
    }
}

TEST_F(SearchIndexTest, ReopenedIndexServesOnlyAfterComparingWithTheDatabase) {
    index.reset();
    // Edited while the agent was not running.
    fixture.writer().execute(
        "UPDATE message SET text = 'edited hello offline' WHERE text = 'a_b underscore';");
    index = std::make_unique<SearchIndex>(*database, fixture.config(), fixture.supportDirectory(),
                                          SearchIndex::Options{.batchSize = 7});
    // makeIndex is not used here because it would run the index until settled, and the state
    // before the comparison is the one under test.
    database->setSearchNarrowing(index.get());
    // The file on disk was complete but still has "a_b underscore" for a message that now says
    // hello. Serving from it at once would lose that message from the answers.
    expectSameAnswers("reopened, not yet compared");
    index->runUntilSettled();
    EXPECT_TRUE(serves());
    expectSameAnswers("reopened and compared");
}

TEST_F(SearchIndexTest, ConversationsOfAnyIdAndOlderLayoutsAnswerAsTheScan) {
    // An id too large for the index's conversation token: its searches check the conversation per
    // candidate.
    index.reset();
    // 262144000005. The LL makes the whole product 64-bit; in plain int it would overflow.
    const int64_t huge = 6400LL * 6400 * 6400 + 5;
    fixture.writer().execute("UPDATE chat SET ROWID = " + std::to_string(huge) +
                             " WHERE ROWID = " + std::to_string(work) + ";");
    // The links must move with the conversation, or its messages would belong to none. The work
    // member keeps the old id, so what follows uses huge or the guid.
    fixture.writer().execute("UPDATE chat_message_join SET chat_id = " + std::to_string(huge) +
                             " WHERE chat_id = " + std::to_string(work) + ";");
    std::filesystem::remove(fixture.supportDirectory() + "/" + SearchIndex::fileName);
    makeIndex();
    ASSERT_TRUE(serves());
    SearchNarrowing::Range inWork;
    inWork.chatId = huge;
    // The conversation holds "hello there, meeting at noon" among others, so an empty list would
    // mean its candidates were lost.
    EXPECT_FALSE(index->candidates("hello", inWork)->ids.empty());
    expectSameAnswers("huge conversation id");

    // A file of the first layout (no conversation column) is indexed anew, not failed on.
    index.reset();
    {
        std::string file = fixture.supportDirectory() + "/" + SearchIndex::fileName;
        for (const char* side : {"", "-wal", "-shm"})
            std::filesystem::remove(file + side);
        sqlite3* old = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &old), SQLITE_OK);
        // This file claims to be complete up to message 999 while its text table is empty. Taken
        // at its word, it would find no candidates for hello and every such search would come back
        // empty.
        EXPECT_EQ(
            sqlite3_exec(old,
                         "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT);"
                         "INSERT INTO meta VALUES ('version', '1'), ('complete', '1'), "
                         "('highest_id', '999');"
                         "CREATE VIRTUAL TABLE message_text USING fts5(text, body, tokenize = 'trigram');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
        sqlite3_close(old);
    }
    makeIndex();
    EXPECT_TRUE(serves());
    EXPECT_EQ(index->progress().indexed, test::must(database->messageCount()));
    expectSameAnswers("older layout");
}

TEST_F(SearchIndexTest, TurningTheSettingOffDeletesTheFile) {
    // The file has to exist first, or its absence further down would prove nothing.
    ASSERT_TRUE(std::filesystem::exists(index->path()));
    ASSERT_TRUE(fixture.config().mutate([](Config::Settings& s) { s.searchIndex = false; }));
    // A single step is enough for the index to notice the changed setting and remove its file.
    index->step();
    EXPECT_FALSE(std::filesystem::exists(index->path()));
    EXPECT_EQ(index->progress().state, SearchIndex::State::off);
    EXPECT_FALSE(serves());
    // The database still points at the index here, so this also checks that one that is off
    // declines and leaves the search to the scan.
    expectSameAnswers("off");
    ASSERT_TRUE(fixture.config().mutate([](Config::Settings& s) { s.searchIndex = true; }));
    // The same object starts again with no file to build on, so it has to read every message anew.
    index->runUntilSettled();
    EXPECT_TRUE(serves());
}

} // namespace
} // namespace quorvel

namespace quorvel {

TEST(SearchIndexFullDisk, TriesAgainSoonAfterSpaceIsFreed) {
    // Declares disk, the directory the index is placed in. The messages stay in the fixture's own
    // directory.
    QUORVEL_ON_FULL_DISK(disk);
    test::MessagesFixture fixture;
    int64_t chat = fixture.addChat("family");
    fixture.writer().batch([&] {
        for (int i = 0; i < 200; ++i)
            fixture.addText(chat, "hello number " + std::to_string(i), 1700000000 + i);
    });
    auto database = fixture.openDatabase();
    // The retry time stays as long as it is by default: only the freed space may end the wait.
    SearchIndex index(*database, fixture.config(), disk, SearchIndex::Options{.batchSize = 50});
    test::FullDisk::fill();
    // Returns although the index could not be finished: an index that is unavailable counts as
    // settled.
    index.runUntilSettled();
    ASSERT_EQ(index.progress().state, SearchIndex::State::unavailable);
    EXPECT_NE(index.progress().problem.value_or("").find("full"), std::string::npos)
        << index.progress().problem.value_or("");

    test::FullDisk::release();
    // No time is allowed to pass between freeing the space and this step, so a retry that waited
    // for the clock would still be unavailable at the end.
    index.step();
    index.runUntilSettled();
    EXPECT_EQ(index.progress().state, SearchIndex::State::complete) << index.progress().problem.value_or("");
}

} // namespace quorvel
