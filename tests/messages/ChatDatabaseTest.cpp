/*
 * Checks how ChatDatabase reaches its file and what it reports when it cannot: date and path
 * conversion, error mapping, differing schemas, snapshot copies, and a database file restored
 * while it is being read. The tests write through a MessagesFixture, change the files, the
 * permissions or the configuration around the database object, and then query it again. A
 * ChatDatabase can be created even when its file cannot be opened; the failure arrives with the
 * queries. Much of the behaviour therefore depends on what happened on disk between two queries on
 * the same object.
 */
#include "http/APIError.h"
#include "sqlite/SQLiteFailure.h"
#include "support/MessagesFixture.h"
#include "support/ResultValue.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvel {
namespace {

using test::MessagesFixture;
using Writer = sample::MessagesDatabaseWriter;
using test::must;
namespace fs = std::filesystem;

// The description of the failure an operation reported; empty when it succeeded.
template <class T> std::string failureOf(const Result<T>& result) {
    return result ? std::string() : result.error().description();
}

TEST(ChatDatabaseDates, UnixDateConvertsSecondsAndNanosecondsSince2001) {
    // The text is compared exactly because it is an SQL fragment. Values above 100000000000 count
    // as nanoseconds and are divided down; smaller ones are already seconds. The epoch offset is
    // added after the CASE, so it applies to both.
    EXPECT_EQ(ChatDatabase::unixDate("m.date"),
              "(CASE WHEN m.date > 100000000000 THEN m.date / 1000000000 ELSE m.date END + 978307200)");

    MessagesFixture fx;
    int64_t chat = fx.addChat("c");
    const int64_t instant = 1700000000;
    auto& w = fx.writer();
    // The largest fraction that still belongs to the same second: integer division drops it,
    // leaving 721692800, and adding 978307200 gives 1700000000 again. Rounding would give one
    // second more.
    int64_t nanoseconds = w.addMessage({.date = fx.at(instant) + 999999999, .chats = {chat}});
    int64_t seconds = w.addMessage({.date = instant - ChatDatabase::appleEpochOffset, .chats = {chat}});
    // The expression alone would turn 0 into 978307200, the start of 2001. The record is expected
    // to hold Date{} instead, so an unset date needs handling of its own.
    int64_t never = w.addMessage({.date = 0, .chats = {chat}});
    auto list = test::must(fx.openDatabase()->messages({.limit = 10}));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].id, nanoseconds);
    EXPECT_EQ(list[0].date, Date(std::chrono::seconds(instant)));
    EXPECT_EQ(list[1].id, seconds);
    EXPECT_EQ(list[1].date, Date(std::chrono::seconds(instant)));
    EXPECT_EQ(list[2].id, never);
    EXPECT_EQ(list[2].date, Date{});
}

// The "~" of stored paths is the home of the database's own Library, which need not be $HOME (the demo
// serves a generated home).
TEST(ChatDatabasePaths, StoredPathsResolveUnderTheDatabasesOwnHome) {
    MessagesFixture fx;
    int64_t chat = fx.addChat("c");
    fs::create_directories(fx.home() + "/Library/Messages/Attachments");
    // The length is passed because the bytes contain zeros, at which a plain C string would end.
    // Neither the file name nor the attachment row names a type, so image/png can only come from
    // reading this content, which needs the resolved path.
    std::ofstream(fx.home() + "/Library/Messages/Attachments/scan", std::ios::binary)
        << std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    int64_t message = fx.writer().addMessage({.chats = {chat}});
    fx.writer().addAttachment(message, {.filename = "~/Library/Messages/Attachments/scan"});
    auto db = fx.openDatabase();
    EXPECT_EQ(db->homeDirectory(), fx.home());
    // Only a leading ~ is replaced; one further inside a path is an ordinary folder name.
    EXPECT_EQ(db->resolveStoredPath("~/Library/x"), fx.home() + "/Library/x");
    EXPECT_EQ(db->resolveStoredPath("/elsewhere/~/x"), "/elsewhere/~/x");
    auto list = test::must(db->messages({.limit = 10}));
    ASSERT_EQ(list.size(), 1u);
    ASSERT_EQ(list[0].attachments.size(), 1u);
    EXPECT_EQ(list[0].attachments[0].mimeType, "image/png") << "sniffed in the database's home";
}

// Creating the object succeeds without a file, and each query then reports the same text.
// screeningSupport has no way to return an error, so it answers with all flags off.
TEST(ChatDatabaseConnect, WithoutAFileEveryQueryReportsMissingAndScreeningIsOff) {
    MessagesFixture fx;
    fx.closeWriter();
    fs::remove(fx.databasePath());
    auto db = fx.openDatabase();
    const std::string missing = ChatDatabaseFailure::missingText;
    EXPECT_EQ(failureOf(db->chats({.limit = 10}, {})), missing);
    EXPECT_EQ(failureOf(db->messages({.limit = 10})), missing);
    EXPECT_EQ(failureOf(db->latestMessageId()), missing);
    EXPECT_EQ(failureOf(db->readStates(0, 10)), missing);
    EXPECT_EQ(failureOf(db->handles()), missing);
    EXPECT_EQ(failureOf(db->attachmentFile(1)), missing);
    EXPECT_EQ(db->screeningSupport(), (ScreeningSupport{false, false, false}));
}

// Only the access failure has a code and a status of its own; the other three become
// internal_error with 500. The detail carries the failure's text unchanged, so that text reaches
// the API's clients.
TEST(ChatDatabaseErrors, MapToTheirApiErrors) {
    struct Case {
        Error error;
        const char* code;
        int status;
        const char* detail;
    } cases[] = {
        {ChatDatabaseFailure::noAccess(), "full_disk_access_required", 403,
         "Full Disk Access is required to read ~/Library/Messages/chat.db"},
        {ChatDatabaseFailure::missing(), "internal_error", 500,
         "chat.db was not found \u2014 has Messages ever been used on this Mac?"},
        {ChatDatabaseFailure::underlying("sqlite open failed: boom"), "internal_error", 500,
         "sqlite open failed: boom"},
        {sqliteFailure(1, 0, "sqlite step failed: x"), "internal_error", 500, "sqlite step failed: x"},
    };
    for (const auto& c : cases) {
        APIError api = APIError::from(c.error);
        EXPECT_EQ(api.error(), c.code);
        EXPECT_EQ(api.code(), c.status);
        EXPECT_EQ(api.detail(), c.detail);
        EXPECT_EQ(api.retryAfter(), std::nullopt);
    }
}

// Root reads any file, so the unreadable case runs in a child that has become the unprivileged user.
TEST(ChatDatabaseConnect, AnUnreadableFileReportsNoAccess) {
    MessagesFixture fx;
    fx.closeWriter();
    ASSERT_EQ(chmod(fx.databasePath().c_str(), 0600), 0);
    // Each folder on the way is opened to all, so that the refusal comes from the file's own mode
    // and not from a folder the child cannot enter.
    fs::permissions(fs::path(fx.home()).parent_path(), fs::perms::all);
    fs::permissions(fx.home(), fs::perms::all);
    fs::permissions(fx.home() + "/Library", fs::perms::all);
    fs::permissions(fx.home() + "/Library/Messages", fs::perms::all);
    fs::permissions(fx.supportDirectory(), fs::perms::all);
    // Created before the fork but first queried in the child, so the file is opened with the
    // child's rights.
    auto db = fx.openDatabase();

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group has to change first: once the user id is given up, the process may no longer
        // change its group. The child leaves through _exit, which skips exit handlers and
        // destructors, so it does not clean up the fixture that the parent still uses.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(10);
        auto chats = db->chats({.limit = 10}, {});
        if (chats)
            _exit(11);
        APIError api = APIError::from(chats.error());
        _exit(api.error() == "full_disk_access_required" && api.code() == 403 ? 0 : 20);
    }
    int status = 0;
    // A failed expectation in the child would be lost with its memory, so the exit code carries
    // the outcome. WIFEXITED comes first because the code means nothing if the child was killed by
    // a signal.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not switch user; 11: no error; 20: another error";
}

// Where a column does not exist, optional fields are absent, which tells a caller "unknown" and
// not "no". isAudioMessage is a plain bool and can only fall back to false. The text and the
// attachment must still be read as usual.
TEST(ChatDatabaseSchema, AnOlderSchemaTurnsItsFlagsOffAndQueriesSelectNullInstead) {
    MessagesFixture fx(Writer::Schema::legacy);
    int64_t handle = fx.addHandle("+15550001");
    int64_t chat = fx.addChat("c", {handle});
    int64_t id = fx.writer().addMessage(
        {.text = "old", .handleId = handle, .date = fx.at(1700000000), .chats = {chat}});
    fx.writer().addAttachment(id, {.filename = "/tmp/x.jpg", .mimeType = "image/jpeg"});
    auto db = fx.openDatabase();

    EXPECT_EQ(db->screeningSupport(), (ScreeningSupport{false, false, false}));
    auto chats = test::must(db->chats({.limit = 10}, {}));
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(chats[0].isFiltered, std::nullopt);
    EXPECT_EQ(chats[0].isJunk, std::nullopt);
    auto list = test::must(db->messages({.chatGuid = "c", .limit = 10}));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].text, "old");
    EXPECT_EQ(list[0].isSpam, std::nullopt);
    EXPECT_EQ(list[0].threadOriginatorGuid, std::nullopt);
    EXPECT_FALSE(list[0].isAudioMessage);
    EXPECT_EQ(list[0].attachments.size(), 1u);
}

// isBlackholed in the table surfaces as isJunk in the record.
TEST(ChatDatabaseSchema, TheCurrentSchemaReportsItsScreeningMarks) {
    MessagesFixture fx;
    int64_t chat = fx.writer().addChat({.guid = "c", .isFiltered = true, .isBlackholed = true});
    fx.addText(chat, "x", 1700000000);
    auto db = fx.openDatabase();
    EXPECT_EQ(db->screeningSupport(), (ScreeningSupport{true, true, true}));
    auto chats = test::must(db->chats({.limit = 10}, {}));
    EXPECT_EQ(chats[0].isFiltered, true);
    EXPECT_EQ(chats[0].isJunk, true);
}

// Starts with snapshots switched on and one message written. The setting is made before any
// database is opened, so the first connection already uses a copy; tests that need the direct mode
// switch it off themselves.
class SnapshotTest : public ::testing::Test {
protected:
    void SetUp() override {
        EXPECT_TRUE(fx.config().mutate([&](Config::Settings& s) { s.useSnapshot = true; }));
        chat = fx.addChat("c");
        fx.addText(chat, "first", 1700000000);
    }
    std::string snapshot() const { return fx.supportDirectory() + "/snapshot"; }
    MessagesFixture fx;
    int64_t chat = 0;
};

// Recent commits may exist only in the write-ahead log, so a copy of chat.db alone could miss
// them.
TEST_F(SnapshotTest, CopiesTheDatabaseWithItsSideFilesIntoAPrivateFolder) {
    // The writer stays open, so the live folder has a write-ahead log and its index.
    ASSERT_TRUE(fs::exists(fx.databasePath() + "-wal"));
    auto db = fx.openDatabase();
    EXPECT_EQ(test::must(db->latestMessageId()), 1);
    for (const char* name : {"chat.db", "chat.db-wal", "chat.db-shm"})
        EXPECT_TRUE(fs::exists(snapshot() + "/" + name)) << name;
    struct stat st {};
    ASSERT_EQ(stat(snapshot().c_str(), &st), 0);
    // The mask removes the file type bits and leaves the permissions: access for the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The same query runs before and after the refresh, so the message can only have appeared through
// the new copy. The row has been committed all along.
TEST_F(SnapshotTest, ShowsNewMessagesOnlyAfterARefresh) {
    auto db = fx.openDatabase();
    EXPECT_EQ(test::must(db->latestMessageId()), 1);
    int64_t second = fx.addText(chat, "second", 1700000100);
    EXPECT_EQ(test::must(db->latestMessageId()), 1) << "a snapshot is a copy";
    ASSERT_TRUE(db->refreshSnapshot().ok());
    EXPECT_EQ(test::must(db->latestMessageId()), second);
    EXPECT_EQ(test::must(db->chats({.limit = 1}, {}))[0].lastMessageText, "second");
}

// A refresh without a snapshot succeeds and does nothing visible: no folder appears, and later
// writes still show without another refresh.
TEST_F(SnapshotTest, RefreshWithSnapshotsOffKeepsTheDirectConnection) {
    EXPECT_TRUE(fx.config().mutate([&](Config::Settings& s) { s.useSnapshot = false; }));
    auto db = fx.openDatabase();
    EXPECT_EQ(test::must(db->latestMessageId()), 1);
    ASSERT_TRUE(db->refreshSnapshot().ok());
    EXPECT_FALSE(fs::exists(snapshot()));
    int64_t second = fx.addText(chat, "second", 1700000100);
    EXPECT_EQ(test::must(db->latestMessageId()), second) << "a direct connection reads the live file";
}

// Nothing else reconnects while the agent runs: the setting alone must move the reads to the live file,
// and the copy of the user's messages goes with the mode.
TEST_F(SnapshotTest, TurnedOffReadsTheLiveFileFromTheNextRequestOn) {
    auto db = fx.openDatabase();
    EXPECT_EQ(test::must(db->latestMessageId()), 1);
    ASSERT_TRUE(fs::exists(snapshot()));
    // The copy does not hold this row, so reading its id after the switch proves that the query
    // went to the live file.
    int64_t second = fx.addText(chat, "second", 1700000100);
    EXPECT_TRUE(fx.config().mutate([&](Config::Settings& s) { s.useSnapshot = false; }));
    EXPECT_EQ(test::must(db->latestMessageId()), second);
    EXPECT_FALSE(fs::exists(snapshot()));
    // The watcher looks when the stamp moves: it must move with writes to the live file.
    auto before = db->changeStamp();
    fx.addText(chat, "third", 1700000200);
    EXPECT_NE(db->changeStamp(), before);
}

// The query comes first because the folder must exist for its removal to mean anything.
TEST_F(SnapshotTest, DestroyingTheDatabaseRemovesTheSnapshot) {
    auto db = fx.openDatabase();
    test::must(db->latestMessageId());
    ASSERT_TRUE(fs::exists(snapshot()));
    db.reset();
    EXPECT_FALSE(fs::exists(snapshot()));
}

TEST(ChatDatabaseConnect, ADirectOpenThatFailsFallsBackToASnapshot) {
    // SQLite refuses paths longer than 512 bytes; the file system and the copy do not.
    MessagesFixture fx;
    int64_t chat = fx.addChat("c");
    fx.addText(chat, "from the copy", 1700000000);
    // Closing the last connection normally moves the log into the main file, so renaming chat.db
    // alone takes the message along.
    fx.closeWriter();
    // The three names total 600 bytes and exceed the limit together, while each stays below the
    // 255 bytes that common file systems allow for one name.
    std::string deep =
        fx.home() + "/" + std::string(200, 'd') + "/" + std::string(200, 'e') + "/" + std::string(200, 'f');
    fs::create_directories(deep);
    fs::rename(fx.databasePath(), deep + "/chat.db");
    // With the setting off, the snapshot found at the end can only come from the fallback.
    ASSERT_FALSE(fx.config().settings().useSnapshot);

    ChatDatabase db(deep + "/chat.db", fx.home(), fx.config(), fx.supportDirectory());
    auto chats = test::must(db.chats({.limit = 10}, {}));
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(chats[0].lastMessageText, "from the copy");
    EXPECT_TRUE(fs::exists(fx.supportDirectory() + "/snapshot/chat.db"));
}

} // namespace
} // namespace quorvel

namespace quorvel {
namespace {

// Writes `bytes` over the file at `path` without replacing it: the same inode, as a restore in place leaves.
void overwriteInPlace(const std::string& path, const std::string& bytes) {
    // Truncating keeps the inode, so a connection that already has the file open sees the new
    // bytes; writing a new file and renaming it would leave that connection on the old one.
    std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Reads through the stream buffer, which keeps whitespace and zero bytes as they are. A file that
// cannot be opened gives an empty string.
std::string contentsOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Prepares two copies of one database, with 20 and 400 messages, and puts each over the live file
// while the same object keeps reading. Pages or logs remembered from before the swap would show as
// a wrong newest id or a wrong count.
TEST(ChatDatabaseRestore, ACopyWrittenInPlaceWithItsSideFilesDeletedIsReadAtOnce) {
    MessagesFixture fx;
    int64_t chat = fx.addChat("chat-a");
    auto add = [&](int count) {
        fx.writer().batch([&] {
            for (int i = 0; i < count; ++i)
                fx.addText(chat, std::string(300, 'x'), 1700000000 + i);
        });
    };
    add(20);
    // The writer is closed before each copy is taken, so that the log is merged and the main file
    // is complete by itself.
    fx.closeWriter();
    const std::string older = contentsOf(fx.databasePath());
    fx.reopenWriter();
    add(380);
    fx.closeWriter();
    const std::string larger = contentsOf(fx.databasePath());

    // An older copy put back over a file the agent reads, then a larger one over that.
    struct Case {
        const std::string* copy;
        int64_t newest;
    };
    auto db = fx.openDatabase();
    ASSERT_EQ(test::must(db->latestMessageId()), 400);
    for (const Case& c : {Case{&older, 20}, Case{&larger, 400}}) {
        uint64_t generation = test::must(db->sourceGeneration());
        // Messages wrote more before it stopped, still in its log.
        fx.reopenWriter();
        // Three more rows give 403 in the first round and 23 in the second. The database under
        // test still has its own connection, so closing the writer is not the last close and the
        // log stays behind.
        add(3);
        fx.closeWriter();
        // Besides checking the count, this query makes the connection read the log, so it holds
        // state from the old history when the file is swapped. The bound is the newest id of the
        // state before.
        ASSERT_GT(test::must(db->latestMessageId()), c.newest == 20 ? 400 : 20);

        // The main file is replaced first and the log and its index are deleted after it. A log
        // left in place would belong to the earlier content.
        overwriteInPlace(fx.databasePath(), *c.copy);
        fs::remove(fx.databasePath() + "-wal");
        fs::remove(fx.databasePath() + "-shm");

        EXPECT_EQ(test::must(db->latestMessageId()), c.newest);
        EXPECT_EQ(test::must(db->messages({.limit = 500})).size(), static_cast<size_t>(c.newest));
        // The generation must grow and not merely differ: a caller that keeps ids across requests
        // can tell from it that they belong to an earlier history.
        EXPECT_GT(test::must(db->sourceGeneration()), generation) << "another history is read now";
    }
    // The last round left 400 messages, so the next id is 401. After two swaps the connection must
    // still notice ordinary commits.
    fx.reopenWriter();
    fx.addText(chat, "after", 1800000000);
    EXPECT_EQ(test::must(db->latestMessageId()), 401) << "a writer that comes back is followed";
}

} // namespace
} // namespace quorvel
