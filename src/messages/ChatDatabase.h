#pragma once

#include "base/Result.h"
#include "base/SerialQueue.h"
#include "messages/AttachmentFile.h"
#include "messages/ChatDatabaseConnection.h"
#include "messages/ChatSummary.h"
#include "messages/HandleInfo.h"
#include "messages/Message.h"
#include "messages/QueryFailure.h"
#include "messages/ReadState.h"
#include "messages/ScreeningSupport.h"
#include "messages/SearchNarrowing.h"
#include "messages/UnreadMessages.h"
#include "sqlite/SQLiteDatabase.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace quorvel {

class ConversationQueries;
class MessageQueries;

// The single reader of the Messages database: runs every query on "relay.chatdb" over its connection
// (ChatDatabaseConnection). Conversations are answered by ConversationQueries, message pages and lists by
// MessageQueries. Every query fails with the reason the database cannot be read (ChatDatabaseFailure) or
// with the failure of the statement, never with an exception.
class ChatDatabase {
public:
    // Conversation guid to the newest message id the clients have shown as read.
    using ReadPositions = std::map<std::string, int64_t>;

    // A request's limit and offset are clamped here alone: below 1 counts as 1, above the largest as it.
    struct ChatQuery {
        static constexpr int64_t defaultLimit = 200;
        static constexpr int64_t largestLimit = 1000;
        static constexpr int64_t largestOffset = std::numeric_limits<int32_t>::max();
        int64_t limit = defaultLimit;
        int64_t offset = 0;
        // Matched against the display name and the identifier.
        std::optional<std::string> search{};
    };

    // Ascending id order: without `afterId` the newest page (below `beforeId`), with it the next page.
    // The limit counts messages: a message in several conversations comes once for each of them, all of
    // its rows on the same page.
    struct MessageQuery {
        static constexpr int64_t defaultLimit = 50;
        static constexpr int64_t largestLimit = 1000;
        // One conversation's messages, or everyone's.
        std::optional<std::string> chatGuid{};
        int64_t limit = defaultLimit;
        std::optional<int64_t> beforeId{};
        std::optional<int64_t> afterId{};
        // Matched against the text and the attributed body.
        std::optional<std::string> search{};
    };

    static constexpr const char* snapshotDirectoryName = ChatDatabaseConnection::snapshotDirectoryName;
    static constexpr const char* attributedTextFunction = ChatDatabaseConnection::attributedTextFunction;

    // Opens nothing yet; the first operation connects. Paths stored in the database begin with "~" for
    // `homeDirectory`.
    ChatDatabase(std::string sourcePath, std::string homeDirectory, Config& config,
                 std::string supportDirectory);
    ~ChatDatabase();
    ChatDatabase(const ChatDatabase&) = delete;
    ChatDatabase& operator=(const ChatDatabase&) = delete;

    const std::string& sourcePath() const { return m_connection.sourcePath(); }
    // The home whose Messages database this is.
    const std::string& homeDirectory() const { return m_homeDirectory; }
    // A stored path with its leading "~" made this database's home.
    std::string resolveStoredPath(const std::string& storedPath) const;

    // The index that narrows message searches, or none (every search scans). It must outlive its use here:
    // clear it before it goes.
    void setSearchNarrowing(SearchNarrowing* narrowing);

    // A message as a search index holds it: its text, the text of its attributed body when that differs,
    // and its conversations' row ids.
    struct IndexableMessage {
        int64_t id = 0;
        std::optional<std::string> text;
        std::optional<std::string> bodyText;
        std::vector<int64_t> chatIds;
    };
    // Ascending ids above `afterId`, at most `limit`, and at most `throughId` when given.
    Result<std::vector<IndexableMessage>> indexableMessages(int64_t afterId, int64_t limit,
                                                            std::optional<int64_t> throughId = std::nullopt);
    // The messages dated within `window` of now (Messages lets a sender edit a message for a while after
    // sending it), at most `throughId`, ascending, at most `limit`.
    Result<std::vector<IndexableMessage>> recentIndexableMessages(std::chrono::seconds window,
                                                                  int64_t throughId, int64_t limit);
    Result<int64_t> messageCount();

    ScreeningSupport screeningSupport();
    // In snapshot mode: drops the connection and connects again from a fresh copy when the database or its
    // log changed (size or modification time) since the last copy, and fails when the new copy cannot be
    // read (the next operation tries again). Otherwise nothing.
    Result<void> refreshSnapshot();
    // Grows each time the file at the source path is found to be another file than the one read before (a
    // restore puts a copy in its place, or rewrites it in place, with ids numbered anew): readers compare it
    // around their queries.
    Result<uint64_t> sourceGeneration();
    // Changes whenever another writer commits to the file the connection reads, and whenever the connection
    // is made anew: a poll can find something new only when it differs from the stamp taken before the last
    // one. Absent when that cannot be told: in snapshot mode (the copy changes only when it is taken again)
    // or when the database cannot be read.
    std::optional<std::pair<uint64_t, int64_t>> changeStamp();

    // Newest conversation first.
    Result<std::vector<ChatSummary>> chats(const ChatQuery& query, const ReadPositions& readPositions);
    // Absent when there is no such conversation.
    Result<std::optional<ChatSummary>> chat(const std::string& guid, const ReadPositions& readPositions);
    Result<std::vector<Message>> messages(const MessageQuery& query);
    // Absent when there is no message with that guid.
    Result<std::optional<Message>> message(const std::string& guid);
    Result<int64_t> latestMessageId();
    // The ids and guids of the newest `limit` messages, newest first.
    Result<std::vector<std::pair<int64_t, std::string>>> recentMessageGuids(int64_t limit);
    // The ids and guids of every message above `afterId`, ascending, in one query.
    Result<std::vector<std::pair<int64_t, std::string>>> messageGuids(int64_t afterId);
    // Absent when there is no message with that id.
    Result<std::optional<std::string>> messageGuid(int64_t id);
    Result<std::vector<ReadState>> readStates(int64_t afterId, int64_t limit);
    Result<std::vector<HandleInfo>> handles();

    // The picture a group conversation uses as its photo: the conversation's guid and the photo's file.
    struct GroupPhoto {
        std::string chatGuid;
        std::string path;
        bool operator==(const GroupPhoto&) const = default;
    };
    // Every conversation whose properties name a photo whose file exists, in the conversations' row order.
    Result<std::vector<GroupPhoto>> groupPhotos();
    // The same, "~" in stored paths standing for `homeDirectory` instead.
    Result<std::vector<GroupPhoto>> groupPhotos(const std::string& homeDirectory);
    // The guid and identifier of every conversation, newest activity first and those without messages
    // last: all the names a conversation can be referred to by, in one light query.
    struct ChatReference {
        std::string guid;
        std::string identifier;
        bool operator==(const ChatReference&) const = default;
    };
    Result<std::vector<ChatReference>> chatReferences();
    // The stored file of an attachment, "~" standing for `homeDirectory` (else this database's home); absent
    // when there is no such attachment, it has no stored path, or no file is there.
    Result<std::optional<AttachmentFile>> attachmentFile(int64_t id);
    Result<std::optional<AttachmentFile>> attachmentFile(int64_t id, const std::string& homeDirectory);

    // "(CASE WHEN x > 100000000000 THEN x / 1000000000 ELSE x END + 978307200)": Messages dates, counted
    // from 2001 in seconds or nanoseconds, as Unix seconds.
    static std::string unixDate(const std::string& column);
    static constexpr int64_t appleEpochOffset = 978307200;
    // Dates above this count nanoseconds; older Macs wrote seconds.
    static constexpr int64_t largestSecondsDate = 100000000000;

private:
    // Runs `work` on the queue with an open connection, connecting (again) first when needed, and reports
    // what stops it: the database that cannot be read, or the statement that failed. The helpers that take
    // the connection as a parameter run only inside it.
    // SQLite's answer that the file is damaged or not a database most often means it was rewritten under
    // the connection (a restore in place): the work runs once more on a fresh connection before the
    // failure is reported.
    template <class T> struct Answer { using type = T; };
    template <class T> struct Answer<Result<T>> { using type = T; };
    template <class F> using AnswerOf = typename Answer<std::invoke_result_t<F&, SQLiteDatabase&>>::type;
    // `work` returns its answer, or a Result of it; a failed statement may also unwind as a
    // chatdb::QueryFailure.
    template <class F> auto withConnection(F&& work) -> Result<AnswerOf<F>> {
        using T = AnswerOf<F>;
        return m_queue.sync([&]() -> Result<T> {
            for (bool retried = false;; retried = true) {
                auto db = m_connection.connected();
                if (!db)
                    return db.error();
                std::optional<Error> failure;
                try {
                    Result<T> done = work(**db);
                    if (done)
                        return done;
                    failure = done.error();
                } catch (const chatdb::QueryFailure& e) {
                    failure = e.error();
                } catch (const std::exception& e) {
                    return Error::storage(e.what());
                }
                if (retried || !ChatDatabaseConnection::isDamagedFileError(*failure))
                    return statementFailure(*failure);
                m_connection.reopenAfterDamage();
            }
        });
    }
    static Error statementFailure(const Error& error);
    // On the queue, over the open connection.
    ConversationQueries conversations(SQLiteDatabase& db);
    MessageQueries messageQueries(SQLiteDatabase& db);

    SerialQueue m_queue{"relay.chatdb"};
    Config& m_config;
    std::string m_homeDirectory;
    // What is cached from a connection goes with it.
    UnreadMessages m_unread;
    ChatDatabaseConnection m_connection;
    SearchNarrowing* m_narrowing = nullptr;
};

} // namespace quorvel
