#include "messages/ConversationQueries.h"

#include "messages/AttributedBody.h"
#include "messages/ChatDatabaseRows.h"

#include <algorithm>
#include <unordered_set>

namespace quorvel {

using namespace chatdb;

namespace {

constexpr int64_t groupStyle = 43;

// The list's order: the newest last message first (by its date, then its id); conversations without a
// dated last message after all others. 0 when two are alike; callers keep such ties in rank order.
int compareLastMessages(std::optional<int64_t> dateA, std::optional<int64_t> idA,
                        std::optional<int64_t> dateB, std::optional<int64_t> idB) {
    if (dateA.has_value() != dateB.has_value())
        return dateA ? -1 : 1;
    if (dateA && *dateA != *dateB)
        return *dateA > *dateB ? -1 : 1;
    if (idA != idB)
        return idA.value_or(0) > idB.value_or(0) ? -1 : 1;
    return 0;
}

} // namespace

// The conversation list is ordered by each conversation's last message: its message with the greatest
// date, ties broken by the greater row id; conversations without messages come last. Computing that for
// every conversation with a window over all messages costs seconds on a large database, so the list
// walks the messages newest first (the date index) and stops once it has seen enough conversations.
std::vector<ChatSummary> ConversationQueries::list(const ChatDatabase::ChatQuery& query,
                                                   const ChatDatabase::ReadPositions& readPositions) {
    using ChatQuery = ChatDatabase::ChatQuery;
    size_t count = static_cast<size_t>(std::clamp<int64_t>(query.limit, 1, ChatQuery::largestLimit));
    size_t skip = static_cast<size_t>(std::clamp<int64_t>(query.offset, 0, ChatQuery::largestOffset));
    const auto& search = query.search;
    std::vector<Ranked> ranked;
    std::vector<ChatSummary> list;
    if (hasSearchText(search)) {
        StatementBuilder matching;
        std::string pattern = matching.bind(Value::text("%" + *search + "%"));
        matching.require("c.display_name LIKE " + pattern + " OR c.chat_identifier LIKE " + pattern);
        ranked = rankMatching(matching);
        orderByLastMessage(ranked);
        ranked.erase(ranked.begin(), ranked.begin() + static_cast<ptrdiff_t>(std::min(skip, ranked.size())));
        if (ranked.size() > count)
            ranked.resize(count);
        list = summaries(ranked);
    } else {
        ranked = rankRecent(skip + count);
        ranked.erase(ranked.begin(), ranked.begin() + static_cast<ptrdiff_t>(std::min(skip, ranked.size())));
        list = summaries(ranked);
    }
    addParticipants(list);
    applyReadPositions(readPositions, list);
    return list;
}

std::optional<ChatSummary> ConversationQueries::chat(const std::string& guid,
                                                     const ChatDatabase::ReadPositions& readPositions) {
    // Looked up by its guid, so that a conversation with old messages is found as well as a recent one.
    StatementBuilder byGuid;
    byGuid.require("c.guid = " + byGuid.bind(Value::text(guid)));
    auto list = summaries(rankMatching(byGuid));
    if (list.empty() || list.front().guid != guid)
        return std::nullopt;
    list.resize(1);
    addParticipants(list);
    applyReadPositions(readPositions, list);
    return list.front();
}

std::vector<ChatDatabase::ChatReference> ConversationQueries::references() {
    // Newest last message first, then the highest message id; conversations without messages last.
    std::string sql =
        "SELECT c.guid AS guid, c.chat_identifier AS chat_identifier, (SELECT d.date FROM "
        "message d WHERE d.ROWID = " +
        lastMessageOfChat() +
        ") AS last_date, (SELECT cmj.message_id FROM chat_message_join cmj WHERE cmj.chat_id = "
        "c.ROWID AND EXISTS (SELECT 1 FROM message m WHERE m.ROWID = cmj.message_id) ORDER BY "
        "cmj.message_id DESC LIMIT 1) AS last_id FROM chat c ORDER BY last_date DESC NULLS LAST, "
        "last_id DESC, c.ROWID;";
    return must(m_db.query<ChatDatabase::ChatReference>(
        sql, {}, [](const Row& row) -> std::optional<ChatDatabase::ChatReference> {
            auto guid = row.string("guid");
            if (!guid)
                return std::nullopt;
            return ChatDatabase::ChatReference{*guid, row.string("chat_identifier").value_or("")};
        }));
}

std::vector<ConversationQueries::Ranked> ConversationQueries::rankRecent(size_t needed) {
    std::vector<Ranked> ranked;
    std::unordered_set<int64_t> seen;
    must(m_db.each(
        "SELECT cmj.chat_id AS chat_id, m.ROWID AS message_id FROM message m "
        "JOIN chat_message_join cmj ON cmj.message_id = m.ROWID JOIN chat c ON c.ROWID = cmj.chat_id "
        "ORDER BY m.date DESC, m.ROWID DESC;",
        {}, [&](const Row& row) {
            auto chatId = row.integer("chat_id");
            if (chatId && seen.insert(*chatId).second)
                ranked.push_back({*chatId, row.integer("message_id")});
            return ranked.size() < needed;
        }));
    if (ranked.size() < needed) {
        // Every message was seen: the conversations still missing have none.
        must(m_db.each("SELECT ROWID AS chat_id FROM chat ORDER BY ROWID;", {}, [&](const Row& row) {
            auto chatId = row.integer("chat_id");
            if (chatId && seen.insert(*chatId).second)
                ranked.push_back({*chatId, std::nullopt});
            return ranked.size() < needed;
        }));
    }
    return ranked;
}

std::string ConversationQueries::lastMessageOfChat() const {
    // With the join's copy of the date, the newest entry of the (chat, date, message) index is the answer,
    // without reading every message of the conversation; entries whose message is gone are passed over.
    if (m_schema.hasJoinMessageDate)
        return "(SELECT cmj.message_id FROM chat_message_join cmj WHERE cmj.chat_id = c.ROWID AND EXISTS "
               "(SELECT 1 FROM message m WHERE m.ROWID = cmj.message_id) ORDER BY cmj.message_date DESC, "
               "cmj.message_id DESC LIMIT 1)";
    return "(SELECT m.ROWID FROM chat_message_join cmj JOIN message m ON m.ROWID = cmj.message_id WHERE "
           "cmj.chat_id = c.ROWID ORDER BY m.date DESC, m.ROWID DESC LIMIT 1)";
}

std::vector<ConversationQueries::Ranked> ConversationQueries::rankMatching(const StatementBuilder& matching) {
    return must(m_db.query<Ranked>("SELECT c.ROWID AS chat_id, " + lastMessageOfChat() +
                                       " AS message_id FROM chat c " + matching.whereClause() + ";",
                                   matching.params(), [](const Row& row) -> std::optional<Ranked> {
                                       auto chatId = row.integer("chat_id");
                                       if (!chatId)
                                           return std::nullopt;
                                       return Ranked{*chatId, row.integer("message_id")};
                                   }));
}

void ConversationQueries::orderByLastMessage(std::vector<Ranked>& ranked) {
    std::vector<int64_t> messageIds;
    for (const auto& entry : ranked)
        if (entry.lastMessageId)
            messageIds.push_back(*entry.lastMessageId);
    auto dates = must(rowsByIds<std::optional<int64_t>>(
        m_db, "ROWID AS id, date FROM message", "ROWID", messageIds,
        [](const Row& row) -> std::optional<std::pair<int64_t, std::optional<int64_t>>> {
            auto id = row.integer("id");
            if (!id)
                return std::nullopt;
            return std::make_pair(*id, row.integer("date"));
        }));
    auto dateOf = [&](const Ranked& entry) -> std::optional<int64_t> {
        if (!entry.lastMessageId)
            return std::nullopt;
        auto it = dates.find(*entry.lastMessageId);
        return it != dates.end() ? it->second.front() : std::nullopt;
    };
    std::stable_sort(ranked.begin(), ranked.end(), [&](const Ranked& a, const Ranked& b) {
        return compareLastMessages(dateOf(a), a.lastMessageId, dateOf(b), b.lastMessageId) < 0;
    });
}

// The records of ranked conversations, in list order.
std::vector<ChatSummary> ConversationQueries::summaries(const std::vector<Ranked>& ranked) {
    if (ranked.empty())
        return {};
    std::string values;
    for (const auto& entry : ranked) {
        values += values.empty() ? "(" : ",(";
        values += std::to_string(entry.chatId) + "," +
                  (entry.lastMessageId ? std::to_string(*entry.lastMessageId) : std::string("NULL")) + ")";
    }
    struct Summary {
        ChatSummary chat;
        std::optional<int64_t> rawDate;
    };
    std::string sql =
        "WITH page(chat_id, message_id) AS (VALUES " + values +
        ") SELECT c.ROWID AS chat_id, c.guid AS guid, c.chat_identifier AS chat_identifier, "
        "c.display_name AS display_name, c.service_name AS service_name, c.style AS style, "
        "m.ROWID AS last_message_id, m.text AS last_text, m.attributedBody AS last_attributed_body, "
        "m.is_from_me AS last_is_from_me, m.date AS last_raw_date, " +
        ChatDatabase::unixDate("m.date") + " AS last_date, " +
        (m_schema.hasChatFiltered ? "COALESCE(c.is_filtered, 0)" : "NULL") + " AS is_filtered, " +
        (m_schema.hasChatBlackholed ? "COALESCE(c.is_blackholed, 0)" : "NULL") +
        " AS is_blackholed FROM page p JOIN chat c ON c.ROWID = p.chat_id LEFT JOIN message m ON m.ROWID = "
        "p.message_id;";
    auto rows = must(m_db.query<Summary>(sql, {}, [](const Row& row) -> std::optional<Summary> {
        auto id = row.integer("chat_id");
        auto guid = row.string("guid");
        if (!id || !guid)
            return std::nullopt;
        ChatSummary chat;
        chat.id = *id;
        chat.guid = *guid;
        chat.chatIdentifier = row.string("chat_identifier").value_or(*guid);
        chat.displayName = nonEmpty(row.string("display_name"));
        chat.service = row.string("service_name").value_or(defaultService);
        chat.isGroup = row.integer("style") == groupStyle;
        chat.lastMessageId = row.integer("last_message_id");
        chat.lastMessageDate = dateFrom(row.integer("last_date"));
        chat.lastMessageText =
            AttributedBody::bestText(row.string("last_text"), bytesOf(row.data("last_attributed_body")));
        chat.lastMessageIsFromMe = flag(row.integer("last_is_from_me"));
        chat.isFiltered = flag(row.integer("is_filtered"));
        chat.isJunk = flag(row.integer("is_blackholed"));
        return Summary{std::move(chat), row.integer("last_raw_date")};
    }));

    must(m_unread.refresh(m_db));
    auto unreadByChat = m_unread.counts(idsOf(ranked, &Ranked::chatId));

    std::unordered_map<int64_t, size_t> rank;
    for (size_t i = 0; i < ranked.size(); ++i)
        rank.emplace(ranked[i].chatId, i);
    auto before = [&](const Summary& a, const Summary& b) {
        int order = compareLastMessages(a.rawDate, a.chat.lastMessageId, b.rawDate, b.chat.lastMessageId);
        return order != 0 ? order < 0 : rank[a.chat.id] < rank[b.chat.id];
    };
    std::stable_sort(rows.begin(), rows.end(), before);

    std::vector<ChatSummary> list;
    list.reserve(rows.size());
    for (auto& row : rows) {
        auto it = unreadByChat.find(row.chat.id);
        row.chat.unreadCount = it != unreadByChat.end() ? it->second : 0;
        list.push_back(std::move(row.chat));
    }
    return list;
}

void ConversationQueries::addParticipants(std::vector<ChatSummary>& list) {
    auto byChat = must(rowsByIds<std::string>(
        m_db,
        "chj.chat_id AS chat_id, h.id AS address FROM chat_handle_join chj JOIN handle h ON h.ROWID = "
        "chj.handle_id",
        "chj.chat_id", idsOf(list, &ChatSummary::id),
        [](const Row& row) -> std::optional<std::pair<int64_t, std::string>> {
            auto chatId = row.integer("chat_id");
            auto address = row.string("address");
            if (!chatId || !address)
                return std::nullopt;
            return std::make_pair(*chatId, std::move(*address));
        }));
    for (auto& chat : list) {
        auto it = byChat.find(chat.id);
        chat.participants = it != byChat.end() ? it->second : std::vector<std::string>{chat.chatIdentifier};
    }
}

void ConversationQueries::applyReadPositions(const ChatDatabase::ReadPositions& positions,
                                             std::vector<ChatSummary>& chats) {
    if (positions.empty())
        return;
    std::vector<std::pair<int64_t, int64_t>> recount; // conversation id, read position
    for (auto& chat : chats) {
        auto mark = positions.find(chat.guid);
        if (mark == positions.end() || chat.unreadCount <= 0)
            continue;
        if (!chat.lastMessageId || mark->second < *chat.lastMessageId)
            recount.emplace_back(chat.id, mark->second);
        else
            chat.unreadCount = 0;
    }
    if (recount.empty())
        return;

    must(m_unread.refresh(m_db));
    auto byChat = m_unread.counts(idsOf(recount, &std::pair<int64_t, int64_t>::first),
                                  {recount.begin(), recount.end()});
    for (auto& chat : chats) {
        bool marked = std::any_of(recount.begin(), recount.end(),
                                  [&](const auto& entry) { return entry.first == chat.id; });
        if (!marked)
            continue;
        auto it = byChat.find(chat.id);
        chat.unreadCount = it != byChat.end() ? it->second : 0;
    }
}

} // namespace quorvel
