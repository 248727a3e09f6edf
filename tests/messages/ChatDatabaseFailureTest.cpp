/*
 * Puts missing, replaced, damaged and locked databases under a ChatDatabase and checks what a
 * request answers and whether a later one recovers. Most checks turn the outcome of a chats query
 * into one string, the last message or the API error, so that success and failure are compared
 * alike. Where recovery is tested, the same ChatDatabase is kept across the change, because it
 * must neither cling to the old file nor hold on to a failure. Connection counts show which failed
 * statements are retried, and a second process supplies the lock.
 */
#include "http/APIError.h"
#include "platform/Process.h"
#include "support/MessagesFixture.h"
#include "support/ResultValue.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <thread>

namespace quorvel {
namespace {

using test::MessagesFixture;
using Writer = sample::MessagesDatabaseWriter;
namespace fs = std::filesystem;

// A closed database at `path` with one conversation whose last message says `text`.
void writeDatabase(const std::string& path, const std::string& text, int messages = 1) {
    Writer writer(path);
    int64_t chat = writer.addChat({.guid = "c", .chatIdentifier = "c"});
    writer.batch([&] {
        // Only the final message carries `text`, and the dates rise by one second each, so it is
        // also the newest. With 3 messages the texts are "filler 0", "filler 1" and `text`; the
        // fillers make the file larger.
        for (int i = 0; i < messages; ++i)
            writer.addMessage({.text = i + 1 == messages ? text : "filler " + std::to_string(i),
                               .date = MessagesFixture::at(1700000000 + i),
                               .chats = {chat}});
    });
}

// What a request answers: the last message text, or the API error the failure maps to.
std::string answer(ChatDatabase& db) {
    auto chats = db.chats({.limit = 10}, {});
    // The code comes first, then a space and the detail, so a test can check the status by the
    // prefix "500 " and look for the cause in the rest.
    if (!chats) {
        APIError error = APIError::from(chats.error());
        return std::to_string(error.code()) + " " + error.detail().value_or("");
    }
    return chats->empty() ? "no conversations" : (*chats)[0].lastMessageText.value_or("no text");
}

class BadDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The fixture's writer is closed before this test writes its own file at the database
        // path, and the ChatDatabase is opened last, on a finished file.
        fx.closeWriter();
        writeDatabase(path(), "original");
        db = fx.openDatabase();
    }
    std::string path() const { return fx.databasePath(); }
    // Puts a good database at the path the way a restore does: written beside it, renamed over it.
    void restore(const std::string& text) {
        // A rename changes which file the path names without altering the old one, so a connection
        // that is already open would go on reading the old data. An answer with the new text
        // therefore shows that the path was opened afresh. The rename also frees the staged name
        // for the next call.
        std::string staged = fx.home() + "/staged.db";
        writeDatabase(staged, text);
        fs::rename(staged, path());
    }
    MessagesFixture fx;
    // Declared after the fixture and so destroyed before it.
    std::unique_ptr<ChatDatabase> db;
};

TEST_F(BadDatabaseTest, ADatabaseReplacedAtItsPathIsReadAgain) {
    EXPECT_EQ(answer(*db), "original");
    restore("restored");
    EXPECT_EQ(answer(*db), "restored");
    EXPECT_EQ(test::must(db->latestMessageId()), 1);
}

TEST_F(BadDatabaseTest, ADeletedDatabaseIsMissingUntilItComesBack) {
    EXPECT_EQ(answer(*db), "original");
    fs::remove(path());
    // Asked twice because the first failure must leave nothing behind. If it had created an empty
    // file at the path, the second answer would be "no such table" instead.
    EXPECT_EQ(answer(*db), "500 chat.db was not found \u2014 has Messages ever been used on this Mac?");
    EXPECT_EQ(answer(*db), "500 chat.db was not found \u2014 has Messages ever been used on this Mac?");
    restore("back again");
    EXPECT_EQ(answer(*db), "back again");
}

TEST_F(BadDatabaseTest, FilesThatAreNotWholeDatabasesAnswerErrorsAndTheNextRequestTriesAgain) {
    // Read before the first case replaces the file, since the truncated cases are cut from it.
    std::string original = test::readWholeFile(path());
    struct Case {
        const char* what;
        std::string bytes;
        // Looked for inside the answer, not compared with all of it. SQLite takes a file of zero
        // bytes as a database without tables, so that case fails only when a query names one.
        const char* error;
    } cases[] = {
        {"not SQLite", std::string(8192, 'x'), "file is not a database"},
        {"not SQLite, short", "hello", "file is not a database"},
        {"truncated to half", original.substr(0, original.size() / 2), "database disk image is malformed"},
        {"truncated inside the header", original.substr(0, 50), "database disk image is malformed"},
        {"empty", "", "no such table"},
    };
    for (const auto& c : cases) {
        std::string staged = fx.home() + "/staged.db";
        test::writeWholeFile(staged, c.bytes);
        fs::rename(staged, path());
        std::string first = answer(*db);
        EXPECT_EQ(first.rfind("500 ", 0), 0u) << c.what << ": " << first;
        EXPECT_NE(first.find(c.error), std::string::npos) << c.what << ": " << first;
        // The second request meets the same bad file and has to fail in the same words. The
        // restore after it shows that this very object recovers, and gives the next case a good
        // start.
        EXPECT_EQ(answer(*db), first) << c.what;
        restore("fine again");
        EXPECT_EQ(answer(*db), "fine again") << c.what;
    }
}

TEST(TruncatedDatabase, ALargeTruncatedDatabaseFailsItsQueriesWithoutCrashing) {
    MessagesFixture fx;
    fx.closeWriter();
    writeDatabase(fx.databasePath(), "last", 3000);
    std::string bytes = test::readWholeFile(fx.databasePath());
    // A quarter, half, and all but the last 4096 bytes. Each cut gets a new ChatDatabase, so no
    // connection from the previous round is reused.
    for (size_t keep : {bytes.size() / 4, bytes.size() / 2, bytes.size() - 4096}) {
        test::writeWholeFile(fx.databasePath(), bytes.substr(0, keep));
        auto db = fx.openDatabase();
        std::string result = answer(*db);
        EXPECT_EQ(result.rfind("500 ", 0), 0u) << keep << ": " << result;
        EXPECT_FALSE(db->messages({.limit = 1000, .afterId = 0}).ok()) << keep;
    }
}

// How many connections `db` has made, as its change stamp counts them.
uint64_t connectionsOf(ChatDatabase& db) {
    // An absent stamp counts as 0, which is why the test requires more than 0 before it compares
    // counts.
    auto stamp = db.changeStamp();
    return stamp ? stamp->first : 0;
}

// The same, once settled: the side files the first connection makes are followed by a second one.
uint64_t settledConnections(ChatDatabase& db) {
    (void)db.changeStamp();
    return connectionsOf(db);
}

TEST(DamagedDatabase, OnlyAStatementThatFindsTheFileDamagedRunsOnceMoreOnAFreshConnection) {
    MessagesFixture fx;
    fx.closeWriter();
    writeDatabase(fx.databasePath(), "last", 3000);
    std::string bytes = test::readWholeFile(fx.databasePath());
    // The schema's pages stay whole, so that connecting succeeds; the rows' later pages do not.
    const size_t page = 4096;
    // The division rounds the middle of the file down to the start of a page, so no page is left
    // half good: for 100000 bytes, 50000 / 4096 is 12 and the damage starts at 49152.
    for (size_t at = bytes.size() / 2 / page * page; at < bytes.size(); ++at)
        bytes[at] = '\xff';
    test::writeWholeFile(fx.databasePath(), bytes);
    auto db = fx.openDatabase();
    uint64_t before = settledConnections(*db);
    ASSERT_GT(before, 0u);
    // No message matches, so the search cannot stop early at its limit and has to read on into the
    // damaged pages.
    auto scanned = db->messages({.limit = 1000, .search = "not in any message"});
    ASSERT_FALSE(scanned);
    EXPECT_NE(scanned.error().description().find("malformed"), std::string::npos)
        << scanned.error().description();
    EXPECT_EQ(connectionsOf(*db), before + 1) << "one more connection, and only one";

    // A statement that fails for another reason is answered as it failed.
    test::writeWholeFile(fx.databasePath(), "");
    auto empty = fx.openDatabase();
    before = settledConnections(*empty);
    ASSERT_GT(before, 0u);
    auto listed = empty->chats({.limit = 10}, {});
    ASSERT_FALSE(listed);
    EXPECT_NE(listed.error().description().find("no such table"), std::string::npos)
        << listed.error().description();
    // The count is unchanged because a missing table is not damage, and a fresh connection would
    // find the same file.
    EXPECT_EQ(connectionsOf(*empty), before);
}

// Another process holds the database's exclusive lock until `release()`. Every open connection to a
// database in WAL mode keeps a shared lock, so the database is in rollback-journal mode here.
class LockHolder {
public:
    explicit LockHolder(const std::string& database) : m_flag(database + ".locked") {
        // The flag has to exist before the tool starts, because the script's loop ends as soon as
        // the file is gone and the commit then drops the lock.
        test::writeWholeFile(m_flag, "");
        std::string script =
            "BEGIN EXCLUSIVE;\nINSERT INTO handle (id, service) VALUES ('lock', 'iMessage');\n"
            ".shell while [ -e '" +
            m_flag + "' ]; do sleep 0.02; done\nCOMMIT;\n";
        // Runs beside the test, as the tool cannot finish until the flag is removed. The path and
        // the script are captured by value because the thread outlives the constructor's own
        // variables.
        m_thread = std::thread([database, script] {
            platform::ProcessOptions options;
            options.standardInput = script;
            options.timeout = std::chrono::seconds(60);
            // The lock is seen, or not, by the wait below.
            (void)platform::runProcess("/usr/bin/sqlite3", {database}, options);
        });
        // Held once a writer of our own is refused at once.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Leaves quietly after 30 seconds even without the lock, so whoever creates a holder has
        // to check isLocked.
        while (std::chrono::steady_clock::now() < deadline && !isLocked(database))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Destroying a std::thread that is still joinable terminates the program, so this also covers
    // a test that stops early.
    ~LockHolder() { release(); }
    // May be called twice, as by the test and then the destructor: removing a missing file is no
    // error, and a joined thread is no longer joinable. After the join the call that ran the tool
    // has returned.
    void release() {
        fs::remove(m_flag);
        if (m_thread.joinable())
            m_thread.join();
    }
    static bool isLocked(const std::string& database) {
        sqlite3* db = nullptr;
        sqlite3_open(database.c_str(), &db);
        // A read is enough as a probe, because in rollback-journal mode an exclusive lock keeps
        // readers out too. This new connection has no busy timeout, so it gets SQLITE_BUSY at once
        // instead of waiting.
        int result = sqlite3_exec(db, "SELECT COUNT(*) FROM message;", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        return result == SQLITE_BUSY;
    }

private:
    std::string m_flag;
    std::thread m_thread;
};

TEST(LockedDatabase, ALockHeldBeyondTheBusyTimeoutAnswersAnErrorAndTheNextRequestTriesAgain) {
    if (!fs::exists("/usr/bin/sqlite3"))
        GTEST_SKIP() << "the sqlite3 tool is not installed";
    MessagesFixture fx;
    fx.closeWriter();
    writeDatabase(fx.databasePath(), "before the lock");
    sqlite3* writer = nullptr;
    sqlite3_open(fx.databasePath().c_str(), &writer);
    // Done before either ChatDatabase is opened, since SQLite can leave WAL mode only while no
    // other connection has the database open. The mode is kept in the file, so later connections
    // find it.
    ASSERT_EQ(sqlite3_exec(writer, "PRAGMA journal_mode = DELETE;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(writer);
    auto connected = fx.openDatabase();
    EXPECT_EQ(answer(*connected), "before the lock");
    // Asked nothing until the lock is held, so its first request meets the lock, whereas
    // `connected` has already answered one.
    auto fresh = fx.openDatabase();

    LockHolder lock(fx.databasePath());
    ASSERT_TRUE(LockHolder::isLocked(fx.databasePath()));
    auto started = std::chrono::steady_clock::now();
    std::string whileConnected = answer(*connected);
    std::string whileConnecting = answer(*fresh);
    // Spans both requests, one after the other. The limit of 30 seconds checked below is half of
    // the tool's own 60, so the lock does not run out during the wait.
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(whileConnected.rfind("500 sqlite", 0), 0u) << whileConnected;
    EXPECT_NE(whileConnected.find("database is locked"), std::string::npos) << whileConnected;
    EXPECT_EQ(whileConnecting.rfind("500 ", 0), 0u) << whileConnecting;
    EXPECT_NE(whileConnecting.find("database is locked"), std::string::npos) << whileConnecting;
    EXPECT_LT(waited, std::chrono::seconds(30)) << "a locked database must not hang a request";

    lock.release();
    // The text is the same as before because the holder inserted a handle and no message.
    EXPECT_EQ(answer(*connected), "before the lock");
    EXPECT_EQ(answer(*fresh), "before the lock");
    EXPECT_EQ(fresh->screeningSupport(), (ScreeningSupport{true, true, true}))
        << "the schema is probed again once the lock is gone";
}

} // namespace
} // namespace quorvel
