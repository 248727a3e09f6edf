#pragma once

#include "messages/ChatDatabase.h"
#include "messages/ChatDatabaseConnection.h"
#include "messages/ChatSummary.h"
#include "messages/UnreadMessages.h"
#include "sqlite/SQLiteDatabase.h"
#include "sqlite/StatementBuilder.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

// The conversations of the Messages database: the list ranked by each conversation's last message, one
// conversation by its guid, and the names every conversation can be referred to by. Made by ChatDatabase
// on its queue over its open connection; a failed statement
// unwinds as a chatdb::QueryFailure, which the database reports.
class ConversationQueries {
public:
    ConversationQueries(SQLiteDatabase& db, const ChatDatabaseSchema& schema, UnreadMessages& unread)
        : m_db(db), m_schema(schema), m_unread(unread) {}

    std::vector<ChatSummary> list(const ChatDatabase::ChatQuery& query,
                                  const ChatDatabase::ReadPositions& readPositions);
    std::optional<ChatSummary> chat(const std::string& guid,
                                    const ChatDatabase::ReadPositions& readPositions);
    std::vector<ChatDatabase::ChatReference> references();

private:
    // A conversation and its last message, as the list is ordered.
    struct Ranked {
        int64_t chatId = 0;
        std::optional<int64_t> lastMessageId;
    };
    std::vector<Ranked> rankRecent(size_t needed);
    // A subquery for the id of conversation c's last message (its newest by date, ties by the greater id)
    // among the messages that exist.
    std::string lastMessageOfChat() const;
    // The conversations `matching` admits (its conditions on "chat c").
    std::vector<Ranked> rankMatching(const StatementBuilder& matching);
    // In list order (as `summaries` gives them), so that only a page of them needs its records read.
    void orderByLastMessage(std::vector<Ranked>& ranked);
    std::vector<ChatSummary> summaries(const std::vector<Ranked>& ranked);
    void addParticipants(std::vector<ChatSummary>& chats);
    void applyReadPositions(const ChatDatabase::ReadPositions& positions, std::vector<ChatSummary>& chats);

    SQLiteDatabase& m_db;
    const ChatDatabaseSchema& m_schema;
    UnreadMessages& m_unread;
};

} // namespace quorvel
