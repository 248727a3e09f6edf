#pragma once

#include "messages/ChatDatabase.h"
#include "messages/ChatDatabaseConnection.h"
#include "messages/Message.h"
#include "messages/ReadState.h"
#include "messages/RichLink.h"
#include "messages/SearchNarrowing.h"
#include "sqlite/SQLiteDatabase.h"
#include "sqlite/StatementBuilder.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvel {

// The messages of the Messages database: a page's messages with their attachments and link previews
// (narrowed by the search index when there is one), and the message lists the watcher, the read states
// and the search index read. Made by ChatDatabase on its queue over its open connection; a failed
// statement unwinds as a chatdb::QueryFailure, which the database reports.
class MessageQueries {
public:
    // `narrowing` may be null (every search scans); stored paths begin with "~" for `homeDirectory`.
    MessageQueries(SQLiteDatabase& db, const ChatDatabaseSchema& schema, SearchNarrowing* narrowing,
                   const std::string& homeDirectory)
        : m_db(db), m_schema(schema), m_narrowing(narrowing), m_homeDirectory(homeDirectory) {}

    std::vector<Message> page(const ChatDatabase::MessageQuery& query);
    // The message with this guid, with its attachments and link preview; absent when there is none.
    std::optional<Message> withGuid(const std::string& guid);
    int64_t latestId();
    int64_t count();
    std::vector<std::pair<int64_t, std::string>> recentGuids(int64_t limit);
    std::vector<std::pair<int64_t, std::string>> guidsAbove(int64_t afterId);
    std::optional<std::string> guid(int64_t id);
    std::vector<ReadState> readStates(int64_t afterId, int64_t limit);
    std::vector<ChatDatabase::IndexableMessage> indexable(int64_t afterId, int64_t limit,
                                                          std::optional<int64_t> throughId);
    std::vector<ChatDatabase::IndexableMessage> recentIndexable(std::chrono::seconds window,
                                                                int64_t throughId, int64_t limit);

private:
    using Previews = std::unordered_map<int64_t, RichLink::Raw>;
    // Which ids a page may hold besides the query's own conditions: those above an id, or among a list.
    struct MessageIds {
        std::optional<int64_t> above{};
        std::optional<std::vector<int64_t>> among{};
    };
    // The rows of a message query's page in its order: at most `limit` messages that `ids` admits, each
    // with a row for every conversation it is in (the query's only, when it names one).
    std::vector<Message> selectMessages(const ChatDatabase::MessageQuery& query, const MessageIds& ids,
                                        int64_t limit, Previews& previews);
    // The statement that picks the page's message ids, in page order, its values bound into `statement`
    // (`guid` is the conversation's placeholder when the query names one).
    std::string pageIds(StatementBuilder& statement, const ChatDatabase::MessageQuery& query,
                        const std::optional<std::string>& guid, const MessageIds& ids, int64_t limit) const;
    // The columns `messageFrom` reads, over "message m", "handle h" and "chat c".
    std::string messageColumns() const;
    static std::optional<Message> messageFrom(const SQLiteDatabase::Row& row, Previews& previews);
    // The same rows through the index's candidates; absent when it cannot serve.
    std::optional<std::vector<Message>> narrowedMessages(const ChatDatabase::MessageQuery& query,
                                                         int64_t limit, Previews& previews);
    void addAttachments(std::vector<Message>& messages);
    // Attachments, then the previews that name them.
    void complete(std::vector<Message>& messages, const Previews& previews);

    SQLiteDatabase& m_db;
    const ChatDatabaseSchema& m_schema;
    SearchNarrowing* m_narrowing;
    const std::string& m_homeDirectory;
};

} // namespace quorvel
